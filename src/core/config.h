#pragma once

#include "core/build_config.h"

#include <QStringView>

namespace quillpost {

inline constexpr QStringView APP_NAME{u"Quillpost"};
inline constexpr QStringView APP_VERSION{u"" QUILLPOST_VERSION};
inline constexpr QStringView PRODUCT_CODE{u"quillpost"};
inline constexpr QStringView API_BASE_URL{u"" QUILLPOST_API_BASE_URL};
inline constexpr QStringView RIGHTS_HOLDER{u"" QUILLPOST_RIGHTS_HOLDER};
inline constexpr QStringView PRODUCT_SITE_URL{u"" QUILLPOST_PRODUCT_SITE_URL};
inline constexpr QStringView MICROSOFT_CLIENT_ID{u"" QUILLPOST_MICROSOFT_CLIENT_ID};
inline constexpr QStringView GOOGLE_CLIENT_ID{u"" QUILLPOST_GOOGLE_CLIENT_ID};
inline constexpr QStringView GOOGLE_CLIENT_SECRET{u"" QUILLPOST_GOOGLE_CLIENT_SECRET};
inline constexpr QStringView YANDEX_CLIENT_ID{u"" QUILLPOST_YANDEX_CLIENT_ID};
inline constexpr QStringView YANDEX_CLIENT_SECRET{u"" QUILLPOST_YANDEX_CLIENT_SECRET};
inline constexpr int YANDEX_REDIRECT_PORT = QUILLPOST_YANDEX_REDIRECT_PORT;
inline constexpr QStringView MAILRU_CLIENT_ID{u"" QUILLPOST_MAILRU_CLIENT_ID};
inline constexpr QStringView MAILRU_CLIENT_SECRET{u"" QUILLPOST_MAILRU_CLIENT_SECRET};
inline constexpr int MAILRU_REDIRECT_PORT = QUILLPOST_MAILRU_REDIRECT_PORT;
inline constexpr QStringView LEGAL_DOCUMENT_VERSION{u"2026-09-06"};

inline constexpr QStringView ORGANIZATION_NAME{u"Ostrelle"};

} // namespace quillpost

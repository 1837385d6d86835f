#include "core/import/import_text.h"

#include "core/text/simd.h"

#include <QStringDecoder>

#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>

namespace quillpost {

qsizetype line_break_length(QByteArrayView utf8, qsizetype pos)
{
    const auto byte = [&](qsizetype i) {
        return i < utf8.size() ? uchar(utf8[i]) : 0;
    };
    const uchar c = byte(pos);
    if (c < 0x20)
        return c == '\r' && byte(pos + 1) == '\n' ? 2 : (c >= 0x0A && c <= 0x0D ? 1 : 0);
    if (c == 0xC2) // NEL
        return byte(pos + 1) == 0x85 ? 2 : 0;
    if (c == 0xE2) // LS, PS
        return byte(pos + 1) == 0x80 && (byte(pos + 2) == 0xA8 || byte(pos + 2) == 0xA9) ? 3 : 0;
    return 0;
}

qsizetype line_number(QByteArrayView utf8, qsizetype offset)
{
    qsizetype line = 1;
    for (qsizetype i = 0; i < offset;) {
        const qsizetype length = line_break_length(utf8, i);
        line += length > 0;
        i += qMax<qsizetype>(length, 1);
    }
    return line;
}

qsizetype utf8_sequence_length(QByteArrayView bytes, qsizetype at)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    const qsizetype available = bytes.size() - at;
    const unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    // The range of the second byte rules out overlong forms, surrogates and code points past U+10FFFF.
    qsizetype length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // A sequence cut short is malformed only where nothing follows it.
    for (qsizetype k = 1; k < std::min(length, available); ++k)
        if (s[k] < (k == 1 ? low : 0x80) || s[k] > (k == 1 ? high : 0xBF))
            return 0;
    return length <= available ? length : -1;
}

qsizetype invalid_utf8_at(QByteArrayView bytes)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            // Runs of ASCII go eight bytes at a time.
            quint64 word = 0x8080808080808080ULL;
            if (i + 8 <= n)
                std::memcpy(&word, s + i, sizeof word);
            i += (word & 0x8080808080808080ULL) == 0 ? 8 : 1;
            continue;
        }
        // Cyrillic takes two bytes.
        if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
            i += 2;
            continue;
        }
        const qsizetype length = utf8_sequence_length(bytes, i);
        if (length <= 0)
            return i;
        i += length;
    }
    return -1;
}

namespace {

QByteArray from_windows_1251(QByteArrayView bytes)
{
    // Cyrillic letters take two bytes in UTF-8; a few signs (the dash, "№", "€") take three.
    QByteArray out(bytes.size() * 2 + 16, Qt::Uninitialized);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = ucnv_convert("UTF-8", "windows-1251", out.data(), int32_t(out.size()), bytes.data(),
                                            int32_t(bytes.size()), &status);
        if (U_SUCCESS(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
            out.truncate(length);
            return out;
        }
        if (status != U_BUFFER_OVERFLOW_ERROR)
            break;
        out.resize(qsizetype(length) + 1);
    }
    // Only a missing converter table gets here; keeping the bytes as broken UTF-8 is then the lesser evil.
    return QString::fromUtf8(bytes).toUtf8();
}

} // namespace

QByteArray spreadsheet_text_as_utf8(QByteArray bytes)
{
    const QByteArrayView view(bytes);
    if (view.startsWith("\xFF\xFE"))
        return QString(QStringDecoder(QStringConverter::Utf16LE).decode(view.sliced(2))).toUtf8();
    if (view.startsWith("\xFE\xFF"))
        return QString(QStringDecoder(QStringConverter::Utf16BE).decode(view.sliced(2))).toUtf8();
    if (view.startsWith("\xEF\xBB\xBF")) {
        if (invalid_utf8_at(view.sliced(3)) < 0)
            return bytes.sliced(3);
        return QString::fromUtf8(view.sliced(3)).toUtf8();
    }
    if (invalid_utf8_at(view) < 0)
        return bytes;
    return from_windows_1251(view);
}

char16_t* decode_common_utf8(QByteArrayView utf8, char16_t* out)
{
    const auto* s = reinterpret_cast<const uchar*>(utf8.data());
    const auto* end = s + utf8.size();
    while (s < end) {
        const uchar c = *s;
        if (c < 0x80) {
#if QUILLPOST_SSE2
            if (end - s >= 16) {
                const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
                if (_mm_movemask_epi8(chunk) == 0) {
                    const __m128i zero = _mm_setzero_si128();
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(chunk, zero));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(chunk, zero));
                    out += 16;
                    s += 16;
                    continue;
                }
            }
#endif
            *out++ = c;
            ++s;
        } else if (c >= 0xC2 && c <= 0xDF) {
            if (end - s < 2 || (s[1] & 0xC0) != 0x80)
                return nullptr;
            *out++ = char16_t(((c & 0x1F) << 6) | (s[1] & 0x3F));
            s += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (end - s < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80)
                return nullptr;
            const char16_t unit = char16_t(((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
            if (unit < 0x800 || (unit >= 0xD800 && unit <= 0xDFFF)) // overlong, or a surrogate
                return nullptr;
            *out++ = unit;
            s += 3;
        } else {
            return nullptr;
        }
    }
    return out;
}

} // namespace quillpost

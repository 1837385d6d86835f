#include "ui/main_window.h"
#include "core/auth/credential_service.h"

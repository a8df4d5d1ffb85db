/*
 * Gives an errno value its text through os_error_text, and io_error hands that same text on to
 * AppError::io.
 */
#include "platform/system_error.h"

#include <cerrno>

#include "util/os_error.h"

namespace brimvale::platform {

std::string SystemError::text() const { return os_error_text(code); }

bool SystemError::is_missing() const { return code == ENOENT || code == ENOTDIR; }

AppError io_error(const SystemError& error) { return AppError::io(error.text()); }

}  // namespace brimvale::platform

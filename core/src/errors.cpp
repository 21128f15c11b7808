/*
 * Makes an Io error carrying the number and strerror's text for it.
 */
#include "zanthorix/errors.h"

#include <cstring>

namespace zx {

ZanthorixError ZanthorixError::io(int err) { return ZanthorixError{ErrorKind::Io, std::strerror(err), err}; }

}  // namespace zx

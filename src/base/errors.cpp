#include "base/errors.h"

namespace pixtrim {

// Not inline: the return address is then the code that raised the error.
__attribute__((noinline)) Exception::Exception(const char* class_name, std::string message)
    : class_name_(class_name), message_(std::move(message)), address_(__builtin_return_address(0)) {}

}  // namespace pixtrim

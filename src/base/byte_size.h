// A number of bytes for a person, as the refusal messages give a file's
// size.
#pragma once

#include <cstdint>
#include <string>

namespace pixtrim {

// "900 bytes", "66.5 KB", "4.2 MB": decimal units with one decimal, as
// `ls --si` and file managers count.
std::string ByteSizeText(uint64_t bytes);

}  // namespace pixtrim

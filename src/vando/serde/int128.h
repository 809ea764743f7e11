// 128-bit integer types of the data model.
#pragma once

namespace vando::serde {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

}  // namespace vando::serde

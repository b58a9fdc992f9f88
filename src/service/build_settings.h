#pragma once

// Settings fixed when the program is built (see the CMake cache variables of
// the same names).
namespace service {

inline constexpr const char* kInfoSenderAddress = QUORBIT_INFO_SENDER;
inline constexpr const char* kInfoMessageIDDomain = QUORBIT_INFO_MESSAGE_ID_DOMAIN;
inline constexpr const char* kGuideURL = QUORBIT_GUIDE_URL;
inline constexpr const char* kReadmeURL = QUORBIT_README_URL;

}  // namespace service

#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace xrechnung {

// Embedded files by name, holding their decoded content.
using EmbeddedFiles = std::map<std::string, std::string>;

// An embedded file that decodes to more than this is skipped like an
// unreadable one, so that a compressed bomb cannot exhaust memory.
inline constexpr std::size_t kMaxEmbeddedFileSize = std::size_t{64} << 20;

// All embedded files of one PDF together, read or attempted, decode to no
// more than this: a PDF listing one bomb many times cannot stall the caller.
inline constexpr std::size_t kMaxEmbeddedReadTotal = 4 * kMaxEmbeddedFileSize;

// The well-known embedded invoice files of a PDF, keyed by the last path
// element of their file names. Nothing when none was found or the bytes are
// not a readable PDF; reading never fails otherwise.
std::optional<EmbeddedFiles> ExtractEmbeddedXML(std::string_view pdf);

}  // namespace xrechnung

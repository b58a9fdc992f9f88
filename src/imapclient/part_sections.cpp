/*
 * Lists part numbers by a depth-first walk in which a parent comes before its children.
 */
#include "imapclient/part_sections.h"

namespace imapclient {

namespace {

void addChildren(const BodyStructure& multipart, const std::string& prefix, int depth,
                 std::vector<std::string>& out) {
  // Bounds the recursion; the top multipart's children are added at depth 1.
  if (depth >= kMaxStructureDepth) return;
  for (size_t i = 0; i < multipart.parts.size(); ++i) {
    const BodyStructure& child = multipart.parts[i];
    // IMAP counts parts from 1: the second child under prefix "2." becomes "2.2".
    std::string section = prefix + std::to_string(i + 1);
    out.push_back(section);
    if (child.kind == BodyStructure::Kind::kMultipart) {
      addChildren(child, section + ".", depth + 1, out);
    }
  }
}

}  // namespace

std::vector<std::string> LeafSections(const BodyStructure& structure) {
  std::vector<std::string> sections;
  if (structure.kind == BodyStructure::Kind::kMultipart) addChildren(structure, "", 1, sections);
  return sections;
}

}  // namespace imapclient

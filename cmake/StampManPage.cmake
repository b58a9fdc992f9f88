# Run with cmake -P: copies the man page from IN to OUT with the program's
# version VERSION in its title line (.TH's fourth field, "quorbit").
file(READ "${IN}" page)
string(REGEX REPLACE "(\n\\.TH [^\n]*) \"quorbit\"" "\\1 \"quorbit ${VERSION}\"" stamped "\n${page}")
if(stamped STREQUAL "\n${page}")
  message(FATAL_ERROR "${IN}: no .TH line with \"quorbit\" as its fourth field")
endif()
string(SUBSTRING "${stamped}" 1 -1 stamped)
file(WRITE "${OUT}" "${stamped}")

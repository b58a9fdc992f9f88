#!/usr/bin/env python3
"""Acronyms in our names are written in capitals (UIDValidity, HTTPClient,
ParseJSON), or all in lower case where they start a lowerCamel name
(uidValidity, httpClient): never as a word (Uid, Http, Json).

Usage: check_acronyms.py [root]  — checks src/, tests/, bench/ and fuzz/
under root (default: the checkout this script is in). Exit 1 with one line
per finding."""
import pathlib
import re
import sys

ACRONYMS = {
    'API', 'CA', 'CPU', 'CRLF', 'CVSS', 'DNS', 'EOF', 'HMAC', 'HTML', 'HTTP', 'HTTPS', 'ID',
    'IMAP', 'IO', 'IP', 'JSON', 'JWT', 'MIME', 'OIDC', 'OSV', 'PDF', 'PEM', 'PKCE', 'RFC', 'RSA',
    'SASL', 'SHA', 'SMTP', 'SSL', 'TCP', 'TLS', 'UID', 'URI', 'URL', 'UTC', 'UTF', 'XML',
}
# Names of other projects, spelt as they spell them.
PROPER_NAMES = {'GMime', 'OAuth', 'XRechnung', 'ZUGFeRD', 'OpenSSL'}
# Prefixes of identifiers that libraries declare.
FOREIGN = re.compile(r'^(g_|G[A-Z]|XML_|SSL_|X509|EVP_|BIO_|CURL|curl_|archive_|ARCHIVE_|'
                     r'json_|testing|gtest_|GTEST_|Py)')

COMMENT_OR_STRING = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"(?P<d>[^(\s]*)\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.S)
IDENTIFIER = re.compile(r'\b[A-Za-z_][A-Za-z0-9_]*\b')
WORD = re.compile(r'[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z]+|[A-Z]+|[0-9]+')


def capitals(word):
    """The acronym `word` spells, in capitals (a plural keeps its s), or None."""
    if word.upper() in ACRONYMS:
        return word.upper()
    if word.endswith('s') and word[:-1].upper() in ACRONYMS:
        return word[:-1].upper() + 's'
    return None


def findings(path, text):
    code = COMMENT_OR_STRING.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)
    for line_number, line in enumerate(code.split('\n'), 1):
        for match in IDENTIFIER.finditer(line):
            name = match.group(0)
            if FOREIGN.match(name) or '_' in name.strip('_'):
                continue
            stripped = name
            for proper in PROPER_NAMES:
                stripped = stripped.replace(proper, '_')
            for part in stripped.split('_'):
                words = WORD.findall(part)
                for index, word in enumerate(words):
                    if word.isupper() or (index == 0 and word.islower()):
                        continue  # UIDValidity; uidValidity, httpClient
                    acronym = capitals(word)
                    if acronym:
                        yield f'{path}:{line_number}: {name}: write {acronym}'
                        break


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    found = []
    for folder in ('src', 'tests', 'bench', 'fuzz'):
        for path in sorted((root / folder).rglob('*')):
            if path.suffix in ('.h', '.cpp', '.cc') and path.is_file():
                found += findings(path.relative_to(root), path.read_text(errors='replace'))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())

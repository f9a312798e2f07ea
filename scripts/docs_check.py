#!/usr/bin/env python3
"""Fails when an exported declaration of include/ has no documentation in
the generated reference.

The exports are found as tests/startup/exports_test.cpp finds them (every
KIV_DECLARE, KIV_DECLARE_NONSTD and KIV_DECLARE_DATA name outside comments);
whether each is documented is read from doxygen's XML output, so a comment
that doxygen does not attach to the declaration (a plain /* */ comment, or
one separated from it) counts as missing.

usage: docs_check.py INCLUDE_DIR XML_DIR
"""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

FUNCTION = re.compile(r'KIV_DECLARE(?:_NONSTD)?\((?:[^()]|\([^()]*\))*\)\s*(kiv_\w+)\s*\(')
DATA = re.compile(r'KIV_DECLARE_DATA\s[^;()]*?\b(kiv_\w+)\s*(?:\[[^\]]*\]\s*)*;')
COMMENT = re.compile(r'/\*[\s\S]*?\*/|//[^\n]*')


def blank(match):
    # Keep line breaks so that positions still give line numbers.
    return re.sub(r'[^\n]', ' ', match.group(0))


def declared(include_dir):
    """{name: (header, line)} of every export declared in the headers."""
    names = {}
    for header in sorted(include_dir.glob('*.h')):
        code = COMMENT.sub(blank, header.read_text(encoding='utf-8'))
        for pattern in (FUNCTION, DATA):
            for m in pattern.finditer(code):
                line = code.count('\n', 0, m.start(1)) + 1
                names.setdefault(m.group(1), (header.name, line))
    return names


def text(element):
    return '' if element is None else ''.join(element.itertext()).strip()


def documented(xml_dir):
    """{name: True/False} for the functions and variables of the headers."""
    result = {}
    for path in xml_dir.glob('*_8h.xml'):
        for member in ET.parse(path).getroot().iter('memberdef'):
            if member.get('kind') not in ('function', 'variable'):
                continue
            name = member.findtext('name')
            doc = text(member.find('briefdescription')) or text(member.find('detaileddescription'))
            result[name] = result.get(name, False) or bool(doc)
    return result


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    include_dir, xml_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    exports = declared(include_dir)
    if not exports:
        sys.exit(f'no exported declarations found under {include_dir}')
    docs = documented(xml_dir)
    missing = []
    for name, (header, line) in sorted(exports.items(), key=lambda item: item[1]):
        if name not in docs:
            missing.append(f'include/{header}:{line}: {name} is not in the reference (doxygen did not parse it)')
        elif not docs[name]:
            missing.append(f'include/{header}:{line}: {name} has no /** */ comment directly above it')
    for entry in missing:
        print(entry, file=sys.stderr)
    if missing:
        print(f'{len(missing)} of {len(exports)} exported declarations are undocumented', file=sys.stderr)
        return 1
    print(f'all {len(exports)} exported declarations are documented')
    return 0


if __name__ == '__main__':
    sys.exit(main())

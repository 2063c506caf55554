#!/usr/bin/env python3
"""Writes modules/iso3166/countries_data.cc, the country table of the iso3166 module.

The 193 member states of the United Nations, in alphabetical order of the English
name, each with its ISO 3166-1 codes and its name in English, Czech, German, Polish
and Slovak. Codes and names come from Debian's iso-codes package (iso_3166-1.json
and the iso_3166-1.mo translations); the rows in FIXED_ROWS and the names in
SHORT_NAMES replace what the package says.

Usage (from the repository root; only the Python standard library is needed):

    python3 tools/gen-iso3166.py modules/iso3166/countries_data.cc

Options --json and --locale-dir point at another copy of the iso-codes data.
"""

import argparse
import gettext
import json
import os
import subprocess
import sys
import unicodedata

LANGUAGES = ["en", "cs", "de", "pl", "sk"]

# Alphabetical order of the English names, accents ignored. Fixed: it is the order
# of the administrator list and of the name index.
TABLE_ORDER = """
AFG ALB DZA AND AGO ATG ARG ARM AUS AUT AZE BHS BHR BGD BRB BLR BEL BLZ BEN BTN
BOL BIH BWA BRA BRN BGR BFA BDI CPV KHM CMR CAN CAF TCD CHL CHN COL COM COG COD
CRI CIV HRV CUB CYP CZE DNK DJI DMA DOM ECU EGY SLV GNQ ERI EST SWZ ETH FJI FIN
FRA GAB GMB GEO DEU GHA GRC GRD GTM GIN GNB GUY HTI HND HUN ISL IND IDN IRN IRQ
IRL ISR ITA JAM JPN JOR KAZ KEN KIR PRK KOR KWT KGZ LAO LVA LBN LSO LBR LBY LIE
LTU LUX MDG MWI MYS MDV MLI MLT MHL MRT MUS MEX FSM MDA MCO MNG MNE MAR MOZ MMR
NAM NRU NPL NLD NZL NIC NER NGA MKD NOR OMN PAK PLW PAN PNG PRY PER PHL POL PRT
QAT ROU RUS RWA KNA LCA VCT WSM SMR STP SAU SEN SRB SYC SLE SGP SVK SVN SLB SOM
ZAF SSD ESP LKA SDN SUR SWE CHE SYR TJK TZA THA TLS TGO TON TTO TUN TUR TKM TUV
UGA UKR ARE GBR USA URY UZB VUT VEN VNM YEM ZMB ZWE
""".split()

# Rows whose codes and names are fixed by the system regardless of the source:
# alpha-3: (alpha-2, numeric, en, cs, de, pl, sk).
FIXED_ROWS = {
    "CZE": ("CZ", 203, "Czechia", "Česko", "Tschechien", "Czechy", "Česko"),
    "SVK": ("SK", 703, "Slovakia", "Slovensko", "Slowakei", "Słowacja", "Slovensko"),
    "POL": ("PL", 616, "Poland", "Polsko", "Polen", "Polska", "Poľsko"),
    "DEU": ("DE", 276, "Germany", "Německo", "Deutschland", "Niemcy", "Nemecko"),
    "AUT": ("AT", 40, "Austria", "Rakousko", "Österreich", "Austria", "Rakúsko"),
    "HUN": ("HU", 348, "Hungary", "Maďarsko", "Ungarn", "Węgry", "Maďarsko"),
    "GBR": ("GB", 826, "United Kingdom", "Spojené království", "Vereinigtes Königreich",
            "Wielka Brytania", "Spojené kráľovstvo"),
    "USA": ("US", 840, "United States of America", "Spojené státy americké", "Vereinigte Staaten",
            "Stany Zjednoczone", "Spojené štáty americké"),
    "RUS": ("RU", 643, "Russian Federation", "Rusko", "Russland", "Rosja", "Rusko"),
    "TUR": ("TR", 792, "Türkiye", "Turecko", "Türkei", "Turcja", "Turecko"),
    "VNM": ("VN", 704, "Viet Nam", "Vietnam", "Vietnam", "Wietnam", "Vietnam"),
    "KOR": ("KR", 410, "Korea, Republic of", "Jižní Korea", "Südkorea", "Korea Południowa",
            "Južná Kórea"),
    "PRK": ("KP", 408, "Korea, Democratic People's Republic of", "Severní Korea", "Nordkorea",
            "Korea Północna", "Severná Kórea"),
    "COG": ("CG", 178, "Congo", "Kongo", "Kongo", "Kongo", "Kongo"),
    "COD": ("CD", 180, "Congo, Democratic Republic of the", "Konžská demokratická republika",
            "Kongo, Demokratische Republik", "Demokratyczna Republika Konga",
            "Konžská demokratická republika"),
    "CIV": ("CI", 384, "Côte d'Ivoire", "Pobřeží slonoviny", "Elfenbeinküste",
            "Wybrzeże Kości Słoniowej", "Pobrežie Slonoviny"),
    "CPV": ("CV", 132, "Cabo Verde", "Kapverdy", "Kap Verde", "Republika Zielonego Przylądka",
            "Kapverdy"),
    "SWZ": ("SZ", 748, "Eswatini", "Svazijsko", "Eswatini", "Eswatini", "Svazijsko"),
    "TLS": ("TL", 626, "Timor-Leste", "Východní Timor", "Osttimor", "Timor Wschodni",
            "Východný Timor"),
    "MKD": ("MK", 807, "North Macedonia", "Severní Makedonie", "Nordmazedonien",
            "Macedonia Północna", "Severné Macedónsko"),
    "FSM": ("FM", 583, "Micronesia", "Mikronésie", "Mikronesien", "Mikronezja", "Mikronézia"),
    "STP": ("ST", 678, "Sao Tome and Principe", "Svatý Tomáš a Princův ostrov",
            "São Tomé und Príncipe", "Wyspy Świętego Tomasza i Książęca",
            "Svätý Tomáš a Princov ostrov"),
}

# The usual short name where the source translates only the formal name.
SHORT_NAMES = {
    ("IRN", "sk"): "Irán",
    ("LAO", "sk"): "Laos",
    ("SYR", "sk"): "Sýria",
    ("BRN", "sk"): "Brunej",
    ("BRN", "pl"): "Brunei",
}


def load_catalogs(locale_dir):
    catalogs = {}
    for lang in LANGUAGES[1:]:
        path = os.path.join(locale_dir, lang, "LC_MESSAGES", "iso_3166-1.mo")
        with open(path, "rb") as f:
            catalogs[lang] = gettext.GNUTranslations(f)._catalog  # pylint: disable=protected-access
    return catalogs


def source_row(entry, catalogs):
    """Codes and names of one country as the source gives them ("" when missing).

    English is the ISO short name; the other languages prefer the translation of
    the common name ("South Korea" -> "Jižní Korea") over that of the ISO name
    ("Korea, Republic of" -> "Korea, republika").
    """
    names = [entry["name"]]
    for lang in LANGUAGES[1:]:
        cat = catalogs[lang]
        name = ""
        if "common_name" in entry:
            name = cat.get(entry["common_name"], "")
        if not name:
            name = cat.get(entry["name"], "")
        names.append(name)
    return entry["alpha_2"], int(entry["numeric"]), names


def sort_key(text):
    decomposed = unicodedata.normalize("NFD", text)
    return "".join(c for c in decomposed if unicodedata.category(c) != "Mn").lower()


def normalise(text):
    """The name-index key, close enough to the C++ normalisation to find clashes."""
    text = unicodedata.normalize("NFD", text.lower())
    text = unicodedata.normalize("NFC", "".join(c for c in text if unicodedata.category(c) != "Mn"))
    for ch in ".,'\"()":
        text = text.replace(ch, "")
    text = text.replace("-", " ").replace("_", " ")
    return " ".join(text.split())


def cxx_string(text):
    out = []
    for ch in text:
        if ch in "\\\"":
            out.append("\\" + ch)
        elif ord(ch) < 0x20:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def iso_codes_version():
    try:
        return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "iso-codes"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="the C++ file to write")
    parser.add_argument("--json", default="/usr/share/iso-codes/json/iso_3166-1.json")
    parser.add_argument("--locale-dir", default="/usr/share/locale")
    args = parser.parse_args()

    if len(TABLE_ORDER) != 193 or len(set(TABLE_ORDER)) != 193:
        sys.exit("table order must list 193 distinct codes")

    with open(args.json, encoding="utf-8") as f:
        source = {e["alpha_3"]: e for e in json.load(f)["3166-1"]}
    catalogs = load_catalogs(args.locale_dir)

    rows = []
    problems = []
    for alpha3 in TABLE_ORDER:
        entry = source.get(alpha3)
        if entry is None:
            problems.append(f"{alpha3}: not in {args.json}")
            continue
        alpha2, numeric, names = source_row(entry, catalogs)
        if alpha3 in FIXED_ROWS:
            fixed = FIXED_ROWS[alpha3]
            if (fixed[0], fixed[1]) != (alpha2, numeric):
                print(f"note: {alpha3} codes {fixed[0]}/{fixed[1]} differ from the source "
                      f"{alpha2}/{numeric}", file=sys.stderr)
            alpha2, numeric, names = fixed[0], fixed[1], list(fixed[2:])
        for i, lang in enumerate(LANGUAGES):
            names[i] = SHORT_NAMES.get((alpha3, lang), names[i])
            if not names[i]:
                problems.append(f"{alpha3}: no {lang} name")
        rows.append((alpha3, alpha2, numeric, names))
    if problems:
        sys.exit("\n".join(problems))

    english = [sort_key(r[3][0]) for r in rows]
    for i in range(1, len(rows)):
        if english[i - 1] > english[i]:
            print(f"note: {rows[i - 1][0]} {rows[i - 1][3][0]!r} sorts after "
                  f"{rows[i][0]} {rows[i][3][0]!r}", file=sys.stderr)

    owner = {}
    for alpha3, _, _, names in rows:
        for name in names:
            key = normalise(name)
            if key in owner and owner[key] != alpha3:
                print(f"note: {name!r} of {alpha3} gives the key {key!r} of {owner[key]}",
                      file=sys.stderr)
            owner.setdefault(key, alpha3)

    lines = [
        "// Generated by tools/gen-iso3166.py from Debian iso-codes "
        f"{iso_codes_version()}; do not edit.",
        "// Run: python3 tools/gen-iso3166.py modules/iso3166/countries_data.cc",
        "// Columns: numeric, alpha-2, alpha-3, then the names in en, cs, de, pl, sk.",
        '#include "iso3166/tables.h"',
        "",
        "namespace kestova::iso3166::internal {",
        "",
        "// clang-format off",
        f"constexpr std::array<CountryRow, {len(rows)}> kCountryRows = {{{{",
    ]
    for alpha3, alpha2, numeric, names in rows:
        fields = [str(numeric), cxx_string(alpha2), cxx_string(alpha3)]
        fields.append("{" + ", ".join(cxx_string(n) for n in names) + "}")
        lines.append("    {" + ", ".join(fields) + "},")
    lines += [
        "}};",
        "// clang-format on",
        "",
        "}  // namespace kestova::iso3166::internal",
        "",
    ]
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()

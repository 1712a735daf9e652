// The fixed tables of the asset database and their lookups.
#include "kelvaro/assetdb/StaticTables.h"

#include "kelvaro/assetdb/KeywordUtils.h"

#include <cstring>
#include <string>
#include <unordered_map>

namespace AssetTables {

namespace {
// Shorthand that keeps each row of the table on one line. R is constexpr and its arguments are
// constants, so every row's code is fixed at compile time and the region table needs no setup at
// run time.
constexpr uint32_t R(char a, char b) { return RegionCode(a, b); }
} // namespace

// The first 244 records are countries; the rest are aliases (several names
// share a code).
const Region kRegions[kRegionCount] = {
    {R('A', 'D'), "Andorra"},
    {R('A', 'E'), "United Arab Emirates"},
    {R('A', 'F'), "Afghanistan"},
    {R('A', 'G'), "Antigua and Barbuda"},
    {R('A', 'I'), "Anguilla"},
    {R('A', 'L'), "Albania"},
    {R('A', 'M'), "Armenia"},
    {R('A', 'N'), "Netherlands Antilles"},
    {R('A', 'O'), "Angola"},
    {R('A', 'Q'), "Antarctica"},
    {R('A', 'R'), "Argentina"},
    {R('A', 'S'), "American Samoa"},
    {R('A', 'T'), "Austria"},
    {R('A', 'U'), "Australia"},
    {R('A', 'W'), "Aruba"},
    {R('A', 'Z'), "Azerbaidjan"},
    {R('B', 'A'), "Bosnia-Herzegovina"},
    {R('B', 'B'), "Barbados"},
    {R('B', 'D'), "Bangladesh"},
    {R('B', 'E'), "Belgium"},
    {R('B', 'F'), "Burkina Faso"},
    {R('B', 'G'), "Bulgaria"},
    {R('B', 'H'), "Bahrain"},
    {R('B', 'I'), "Burundi"},
    {R('B', 'J'), "Benin"},
    {R('B', 'M'), "Bermuda"},
    {R('B', 'N'), "Brunei Darussalam"},
    {R('B', 'O'), "Bolivia"},
    {R('B', 'R'), "Brazil"},
    {R('B', 'S'), "Bahamas"},
    {R('B', 'T'), "Bhutan"},
    {R('B', 'V'), "Bouvet Is."},
    {R('B', 'W'), "Botswana"},
    {R('B', 'Y'), "Belarus"},
    {R('B', 'Z'), "Belize"},
    {R('C', 'A'), "Canada"},
    {R('C', 'C'), "Cocos (Keeling) Is."},
    {R('C', 'F'), "Central African Republic"},
    {R('C', 'D'), "The Democratic Republic of the Congo"},
    {R('C', 'G'), "Congo"},
    {R('C', 'H'), "Switzerland"},
    {R('C', 'I'), "Ivory Coast"},
    {R('C', 'K'), "Cook Is."},
    {R('C', 'L'), "Chile"},
    {R('C', 'M'), "Cameroon"},
    {R('C', 'N'), "China"},
    {R('C', 'O'), "Colombia"},
    {R('C', 'R'), "Costa Rica"},
    {R('C', 'S'), "Former Czechoslovakia"},
    {R('C', 'U'), "Cuba"},
    {R('C', 'V'), "Cape Verde"},
    {R('C', 'X'), "Christmas Is."},
    {R('C', 'Y'), "Cyprus"},
    {R('C', 'Z'), "Czech Republic"},
    {R('D', 'E'), "Germany"},
    {R('D', 'J'), "Djibouti"},
    {R('D', 'K'), "Denmark"},
    {R('D', 'M'), "Dominica"},
    {R('D', 'O'), "Dominican Republic"},
    {R('D', 'Z'), "Algeria"},
    {R('E', 'C'), "Ecuador"},
    {R('E', 'E'), "Estonia"},
    {R('E', 'G'), "Egypt"},
    {R('E', 'H'), "Western Sahara"},
    {R('E', 'R'), "Eritrea"},
    {R('E', 'S'), "Spain"},
    {R('E', 'T'), "Ethiopia"},
    {R('F', 'I'), "Finland"},
    {R('F', 'J'), "Fiji"},
    {R('F', 'K'), "Falkland Is."},
    {R('F', 'M'), "Micronesia"},
    {R('F', 'O'), "Faroe Is."},
    {R('F', 'R'), "France"},
    {R('F', 'X'), "France (European Territory)"},
    {R('G', 'A'), "Gabon"},
    {R('G', 'B'), "Great Britain"},
    {R('G', 'D'), "Grenada"},
    {R('G', 'E'), "Georgia"},
    {R('G', 'F'), "French Guyana"},
    {R('G', 'H'), "Ghana"},
    {R('G', 'I'), "Gibraltar"},
    {R('G', 'L'), "Greenland"},
    {R('G', 'M'), "Gambia"},
    {R('G', 'N'), "Guinea"},
    {R('G', 'P'), "Guadeloupe"},
    {R('G', 'Q'), "Equatorial Guinea"},
    {R('G', 'R'), "Greece"},
    {R('G', 'S'), "S. Georgia & S. Sandwich Is."},
    {R('G', 'T'), "Guatemala"},
    {R('G', 'U'), "Guam"},
    {R('G', 'W'), "Guinea Bissau"},
    {R('G', 'Y'), "Guyana"},
    {R('H', 'K'), "Hong Kong"},
    {R('H', 'M'), "Heard & McDonald Is."},
    {R('H', 'N'), "Honduras"},
    {R('H', 'R'), "Croatia"},
    {R('H', 'T'), "Haiti"},
    {R('H', 'U'), "Hungary"},
    {R('I', 'D'), "Indonesia"},
    {R('I', 'E'), "Ireland"},
    {R('I', 'L'), "Israel"},
    {R('I', 'N'), "India"},
    {R('I', 'O'), "British Indian Ocean Territory"},
    {R('I', 'Q'), "Iraq"},
    {R('I', 'R'), "Iran"},
    {R('I', 'S'), "Iceland"},
    {R('I', 'T'), "Italy"},
    {R('J', 'M'), "Jamaica"},
    {R('J', 'O'), "Jordan"},
    {R('J', 'P'), "Japan"},
    {R('K', 'E'), "Kenya"},
    {R('K', 'G'), "Kyrgyz Republic"},
    {R('K', 'H'), "Cambodia"},
    {R('K', 'I'), "Kiribati"},
    {R('K', 'M'), "Comoros"},
    {R('K', 'N'), "Saint Kitts & Nevis Anguilla"},
    {R('K', 'P'), "North Korea"},
    {R('K', 'R'), "South Korea"},
    {R('K', 'W'), "Kuwait"},
    {R('K', 'Y'), "Cayman Islands"},
    {R('K', 'Z'), "Kazakhstan"},
    {R('L', 'A'), "Laos"},
    {R('L', 'B'), "Lebanon"},
    {R('L', 'C'), "Saint Lucia"},
    {R('L', 'I'), "Liechtenstein"},
    {R('L', 'K'), "Sri Lanka"},
    {R('L', 'R'), "Liberia"},
    {R('L', 'S'), "Lesotho"},
    {R('L', 'T'), "Lithuania"},
    {R('L', 'U'), "Luxembourg"},
    {R('L', 'V'), "Latvia"},
    {R('L', 'Y'), "Libya"},
    {R('M', 'A'), "Morocco"},
    {R('M', 'C'), "Monaco"},
    {R('M', 'D'), "Moldavia"},
    {R('M', 'G'), "Madagascar"},
    {R('M', 'H'), "Marshall Is."},
    {R('M', 'K'), "Macedonia"},
    {R('M', 'L'), "Mali"},
    {R('M', 'M'), "Myanmar"},
    {R('M', 'N'), "Mongolia"},
    {R('M', 'O'), "Macau"},
    {R('M', 'P'), "Northern Mariana Is."},
    {R('M', 'Q'), "Martinique"},
    {R('M', 'R'), "Mauritania"},
    {R('M', 'S'), "Montserrat"},
    {R('M', 'T'), "Malta"},
    {R('M', 'U'), "Mauritius"},
    {R('M', 'V'), "Maldives"},
    {R('M', 'W'), "Malawi"},
    {R('M', 'X'), "Mexico"},
    {R('M', 'Y'), "Malaysia"},
    {R('M', 'Z'), "Mozambique"},
    {R('N', 'A'), "Namibia"},
    {R('N', 'C'), "New Caledonia"},
    {R('N', 'E'), "Niger"},
    {R('N', 'F'), "Norfolk Is."},
    {R('N', 'G'), "Nigeria"},
    {R('N', 'I'), "Nicaragua"},
    {R('N', 'L'), "Netherlands"},
    {R('N', 'O'), "Norway"},
    {R('N', 'P'), "Nepal"},
    {R('N', 'R'), "Nauru"},
    {R('N', 'T'), "Neutral Zone"},
    {R('N', 'U'), "Niue"},
    {R('N', 'Z'), "New Zealand"},
    {R('O', 'M'), "Oman"},
    {R('P', 'A'), "Panama"},
    {R('P', 'E'), "Peru"},
    {R('P', 'F'), "Polynesia"},
    {R('P', 'G'), "Papua New Guinea"},
    {R('P', 'H'), "Philippines"},
    {R('P', 'K'), "Pakistan"},
    {R('P', 'L'), "Poland"},
    {R('P', 'M'), "Saint Pierre & Miquelon"},
    {R('P', 'N'), "Pitcairn Is."},
    {R('P', 'R'), "Puerto Rico"},
    {R('P', 'T'), "Portugal"},
    {R('P', 'W'), "Palau"},
    {R('P', 'Y'), "Paraguay"},
    {R('Q', 'A'), "Qatar"},
    {R('R', 'E'), "Reunion"},
    {R('R', 'O'), "Romania"},
    {R('R', 'U'), "Russian Federation"},
    {R('R', 'W'), "Rwanda"},
    {R('S', 'A'), "Saudi Arabia"},
    {R('S', 'B'), "Solomon Islands"},
    {R('S', 'C'), "Seychelles"},
    {R('S', 'D'), "Sudan"},
    {R('S', 'E'), "Sweden"},
    {R('S', 'G'), "Singapore"},
    {R('S', 'H'), "Saint Helena"},
    {R('S', 'I'), "Slovenia"},
    {R('S', 'J'), "Svalbard & Jan Mayen Is."},
    {R('S', 'K'), "Slovak Republic"},
    {R('S', 'L'), "Sierra Leone"},
    {R('S', 'M'), "San Marino"},
    {R('S', 'N'), "Senegal"},
    {R('S', 'O'), "Somalia"},
    {R('S', 'R'), "Suriname"},
    {R('S', 'T'), "Saint Tome & Principe"},
    {R('S', 'U'), "Former USSR"},
    {R('S', 'V'), "El Salvador"},
    {R('S', 'Y'), "Syria"},
    {R('S', 'Z'), "Swaziland"},
    {R('T', 'C'), "Turks & Caicos Is."},
    {R('T', 'D'), "Chad"},
    {R('T', 'F'), "French Southern Territories"},
    {R('T', 'G'), "Togo"},
    {R('T', 'H'), "Thailand"},
    {R('T', 'J'), "Tadjikistan"},
    {R('T', 'K'), "Tokelau"},
    {R('T', 'M'), "Turkmenistan"},
    {R('T', 'N'), "Tunisia"},
    {R('T', 'O'), "Tonga"},
    {R('T', 'P'), "East Timor"},
    {R('T', 'R'), "Turkey"},
    {R('T', 'T'), "Trinidad & Tobago"},
    {R('T', 'V'), "Tuvalu"},
    {R('T', 'W'), "Taiwan"},
    {R('T', 'Z'), "Tanzania"},
    {R('U', 'A'), "Ukraine"},
    {R('U', 'G'), "Uganda"},
    {R('U', 'K'), "United Kingdom"},
    {R('U', 'M'), "USA Minor Outlying Is."},
    {R('U', 'S'), "United States"},
    {R('U', 'Y'), "Uruguay"},
    {R('U', 'Z'), "Uzbekistan"},
    {R('V', 'A'), "Holy See"},
    {R('V', 'C'), "Saint Vincent & Grenadines"},
    {R('V', 'E'), "Venezuela"},
    {R('V', 'G'), "Virgin Islands (British)"},
    {R('V', 'I'), "Virgin Islands (USA)"},
    {R('V', 'N'), "Vietnam"},
    {R('V', 'U'), "Vanuatu"},
    {R('W', 'F'), "Wallis & Futuna Is."},
    {R('W', 'S'), "Samoa"},
    {R('Y', 'E'), "Yemen"},
    {R('Y', 'T'), "Mayotte"},
    {R('Y', 'U'), "Yugoslavia"},
    {R('Z', 'A'), "South Africa"},
    {R('Z', 'M'), "Zambia"},
    {R('Z', 'R'), "Zaire"},
    {R('Z', 'W'), "Zimbabwe"},
    {R('0', '0'), "Generic"},
    {R('U', 'S'), "USA"},
    {R('U', 'S'), "THIRD_PARTY_USA"},
    {R('S', 'E'), "SWE"},
    {R('A', 'U'), "AUS"},
    {R('U', 'K'), "Britain"},
    {R('C', 'H'), "Swiss_Alps"},
    {R('D', 'E'), "DEU"},
    {R('C', 'A'), "CAN"},
    {R('C', 'A'), "THIRD_PARTY_CAN"},
    {R('A', 'U'), "THIRD_PARTY_AU"},
    {R('A', 'U'), "AU_3RD_PARTY"},
    {R('U', 'K'), "THIRD_PARTY_UK"},
    {R('U', 'K'), "GB"},
    {R('A', 'T'), "AUT"},
    {R('F', 'R'), "FRA"},
    {R('N', 'L'), "NLD"},
    {R('R', 'U'), "RSA"},
    {R('J', 'P'), "JPN"},
    {R('E', 'S'), "ESP"},
};

// Nothing in this program reads this table; it is kept with the others.
const Category kCategories[kCategoryCount] = {
    {"LVT", "Pigmora Template", 0},
    {"IND;ACTV", "Industry", 0},
    {"SWT;FIXD", "Fixed Track", 0},
    {"BD", "Building", 0},
    {"HT", "HTML", 0},
    {"PP", "People", 0},
    {"CMP;MESH", "Mesh", 0},
    {"CY", "Commodity", 0},
    {"RD", "Road", 0},
    {"RT", "Route", 0},
    {"RU", "Rule", 0},
    {"SC", "Scenario", 0},
    {"SQ", "Script", 0},
    {"SS", "Session", 0},
    {"TP", "Topology", 0},
    {"TX;ENV", "TextureEnv", 1},
    {"TX", "TextureNonEnv", 0},
    {"FA", "Fauna", 0},
    {"FL", "Flora", 0},
    {"TK", "Track", 0},
    {"TK;BRG", "Bridge", 1},
    {"TK;SPL", "Spline", 1},
    {"TK;TUN", "Tunnel", 1},
    {"TO", "Track Object", 0},
    {"VE", "Vehicle", 0},
    {"SD", "Sound", 0},
    {"DR", "Driver", 0},
    {"REGN", "Region", 0},
    {"SPLN", "Spline", 0},
    {"SY", "Scenery", 0},
    {"TR;CMP", "Train Component", 0},
    {"TR;CMP;ESPC", "Train Engine", 0},
    {"TR", "Train", 0},
    {"MS", "Miscellaneous", 0},
    {"FIXD", "Fixed Track", 0},
    {"", "", 0},
};

// Order decides the answer. FirstKindMatching returns the kind of the first record whose codes all
// occur in the category text, so narrower patterns such as TR;TV;TEND sit ahead of broader ones
// such as TR;TV. The record with an empty kind ends the walk.
const Kind kKinds[kKindCount] = {
    {"fixedtrack", "", "FIXD;SWT"},
    {"bridge", "road;tunnels", "SPLN;TUN"},
    {"bridge", "road", "SPLN;BRG"},
    {"bridge", "bridges", "TK;BRG"},
    {"bridge", "tunnels", "TK;TUN"},
    {"bridge", "track", "TK"},
    {"bridge", "rails", "TK"},
    {"bridge", "", "SPLN;BRG"},
    {"spline", "", "SPLN;BRG"},
    {"track", "road", "SPLN"},
    {"track", "rails", "TK"},
    {"track", "track", "TK"},
    {"track", "", "SPLN"},
    {"groundbrush", "", "BRSH"},
    {"groundtexture", "", "TX;ENV;GRND"},
    {"map", "", "RT"},
    {"industry", "", "BD;IND;ACTV;FIXD"},
    {"profile", "", "SS"},
    {"scenery", "trackside", "TO"},
    {"scenery", "", "SY;SCEN"},
    {"mospeedboard", "", "TO;?WS"},
    {"mosignal", "", "TO;?WA"},
    {"mojunction", "", "TO;?WX"},
    {"mocrossing", "", "FIXD;CROS"},
    {"buildable", "", "BD;BDB;FIXD"},
    {"turntable", "", "FIXD;TURN"},
    {"traincar", "tender", "TR;TV;TEND"},
    {"traincar", "locomotive", "TR;TV;LOCO"},
    {"traincar", "rollingstock", "TR;TV;ROLL"},
    {"traincar", "", "TR;TV"},
    {"consist", "", "CN"},
    {"water2", "", "?EW"},
    {"environment", "", "?ENV"},
    {"engine", "", "TR;CMP;ESPC"},
    {"steam-engine", "", "TR;CMP;ESPC"},
    {"bogey", "", "TR;CMP;BOGY"},
    {"interior", "", "TR;CMP;INTR"},
    {"pantograph", "", "TR;CMP;PANT"},
    {"hornsound", "", "TR;CMP;HORN;SD"},
    {"enginesound", "", "TR;CMP;ESND;SD"},
    {"region", "", "REGN"},
    {"activity", "", "SC"},
    {"behavior", "", "RU;GEN"},
    {"drivercharacter", "", "DR"},
    {"drivercommand", "", "SQ;GEN"},
    {"library", "", "SLIB"},
    {"servlet", "", "SVLT"},
    {"product", "", "PROD"},
    {"product-category", "", "PRDC"},
    {"html-asset", "", "HT"},
    {"mesh", "", "CMP;MESH"},
    {"texture", "", "CMP;TX"},
    {"tracksound", "", "CMP;TSND;SD"},
    {"", "", ""},
};

// LegacyCodes reads this table from the top. A code can appear more than once (AS, BR, JO, RP, SP,
// TR), and the first record whose kind fits wins; a null kind fits any kind. For example, (spline,
// SP) skips the SP record of kind track and gives RD;SPLN, while an empty kind stops at that first
// SP record and gives SY;SPLN. The all-null record ends the walk.
const LegacyKindCode kLegacyKindCodes[kLegacyKindCodeCount] = {
    {"traincar", "AA", "TR;TV;LOC;ELEC"},
    {"traincar", "AC", "TR;TV;LOC;ELEC"},
    {"traincar", "AE", "TR;TV;LOC;OTHR"},
    {"traincar", "AD", "TR;TV;LOC;ELEC"},
    {"traincar", "AG", "TR;TV;LOC;OTHR"},
    {"traincar", "AH", "TR;TV;LOC;DIES"},
    {"traincar", "AL", "TR;TV;LOC;DIES"},
    {"traincar", "AM", "TR;TV;LOC;OTHR"},
    {"traincar", "AS", "TR;TV;TDR"},
    {"traincar", "AS", "TR;TV;LOC;STEM"},
    {"traincar", "AT", "TR;TV;LOC;STEM"},
    {"buildable", "BB", "BD;BDB;FIXD"},
    {"scenery", "BC", "BD;COM"},
    {"scenery", "BH", "BD;RES"},
    {"scenery", "BI", "BD;IND;NACT"},
    {"industry", "BIN", "BD;IND;ACTV"},
    {"scenery", "BPN", "BD;STA;NACT"},
    {"industry", "BPF", "BD;STA;ACTV"},
    {"scenery", "BR", "BD;RRD"},
    {"scenery", "BS", "BD;SPC"},
    {"scenery", "BU", "BD;UTL"},
    {"scenery", "BT", "RD;ACC"},
    {"scenery", "BR", "TO;CAT"},
    {"traincar", "CB", "TR;TV;CAB"},
    {"traincar", "CC", "TR;TV;CAB"},
    {"environment", "ES", "TX;ENV;SKYS"},
    {"water2", "EW", "TX;ENV;AQUA"},
    {nullptr, "FT", "FL;SCEN"},
    {nullptr, "FC", "FL;SCEN"},
    {nullptr, "FF", "FL;SCEN"},
    {nullptr, "FO", "FL;SCEN"},
    {nullptr, "FS", "FL;SCEN"},
    {"groundtexture", "GA", "TX;ENV;GRND"},
    {"groundtexture", "GL", "TX;ENV;GRND"},
    {"groundtexture", "GS", "TX;ENV;GRND"},
    {"mesh", "HM", "CMP;MESH"},
    {"product", "IC", "CY;CON"},
    {"product", "IP", "CY;PAX"},
    {"product", "IB", "CY;BKL"},
    {"product", "IL", "CY;LIQ"},
    {"texture", "JC", "TX;NEV"},
    {"texture", "JI", "TX;NEV"},
    {"texture", "JO", "TX;NEV"},
    {"texture", "JP", "TX;NEV"},
    {"texture-group", "JO", "TX;NEV"},
    {"traincar", "LT", "TR;TV;TRM"},
    {"traincar", "LS", "TR;TV;LTR"},
    {"traincar", "LM", "TR;TV;MNR"},
    {"traincar", "MA", "TR;TV;MNT"},
    {"traincar", "MB", "TR;TV;FRT;HOPP"},
    {"traincar", "MC", "TR;TV;MNT"},
    {"traincar", "MD", "TR;TV;MNT"},
    {"traincar", "ME", "TR;TV;MNT"},
    {"traincar", "MF", "TR;TV;MNT"},
    {"traincar", "MI", "TR;TV;MNT"},
    {"traincar", "MT", "TR;TV;MNT"},
    {"traincar", "MP", "TR;TV;MNT"},
    {"traincar", "MS", "TR;TV;MNT"},
    {"traincar", "MX", "TR;TV;MNT"},
    {"traincar", "MW", "TR;TV;MNT"},
    {nullptr, "OA", "FA"},
    {nullptr, "OH", "PP"},
    {"drivercharacter", "OHD", "DR"},
    {"traincar", "PA", "TR;TV;PAX;SEAT"},
    {"traincar", "PC", "TR;TV;PAX;SEAT"},
    {"traincar", "PD", "TR;TV;PAX;SEAT"},
    {"traincar", "PO", "TR;TV;PAX;SEAT"},
    {"traincar", "PB", "TR;TV;PAX;MAIL"},
    {"traincar", "PM", "TR;TV;PAX;MAIL"},
    {"traincar", "PS", "TR;TV;PAX;OTHR"},
    {"traincar", "PP", "TR;TV;PAX;OTHR"},
    {"traincar", "PL", "TR;TV;PAX;OTHR"},
    {"traincar", "PH", "TR;TV;PAX;OTHR"},
    {"traincar", "PR", "TR;TV;PAX;OTHR"},
    {"traincar", "PU", "TR;TV;PAX;OTHR"},
    {"traincar", "PV", "TR;TV;PAX;OTHR"},
    {"traincar", "PX", "TR;TV;PAX;OTHR"},
    {"traincar", "RA", "TR;TV;RCR;ELEC"},
    {"traincar", "RC", "TR;TV;RCR;ELEC"},
    {"traincar", "RD", "TR;TV;RCR;DIES"},
    {"traincar", "RH", "TR;TV;RCR;DIES"},
    {"traincar", "RP", "TR;TV;RCR;DIES"},
    {"traincar", "RS", "TR;TV;RCR;STEM"},
    {"traincar", "RP", "TR;TV;RCR;OTHR"},
    {"track", "SF", "SY;FNC;SPLN"},
    {"track", "SP", "SY;SPLN"},
    {"track", "SR", "RD;SPLN"},
    {"track", "SS", "SY;PWL;SPLN"},
    {"track", "SV", "FL;SPLN"},
    {"bridge", "TB", "TK;BRG"},
    {"bridge", "TT", "TK;TUN"},
    {"track", "TR", "TK;RLS"},
    {"spline", "SP", "RD;SPLN"},
    {"bridge", "TR", "TK;RLS"},
    {"fixedtrack", "TF", "RLS;FIXD;SWT"},
    {"scenery", "VA", "VE;AIR"},
    {"scenery", "VL", "VE;LND"},
    {"scenery", "VS", "VE;SEA"},
    {"scenery", "WA", "TO;SIG"},
    {"scenery", "WS", "TO;SIN"},
    {"scenery", "WX", "TO"},
    {"traincar", "XT", "TR;TV;FRT;TANK"},
    {"traincar", "XTA", "TR;TV;FRT;TANK"},
    {"traincar", "XTS", "TR;TV;FRT;TANK"},
    {"traincar", "XTM", "TR;TV;FRT;TANK"},
    {"traincar", "XF", "TR;TV;FRT;FLAT"},
    {"traincar", "XFA", "TR;TV;FRT;FLAT"},
    {"traincar", "XFC", "TR;TV;FRT;FLAT"},
    {"traincar", "XFD", "TR;TV;FRT;FLAT"},
    {"traincar", "XFH", "TR;TV;FRT;FLAT"},
    {"traincar", "XFM", "TR;TV;FRT;FLAT"},
    {"traincar", "XA", "TR;TV;FRT;RACK"},
    {"traincar", "XAA", "TR;TV;FRT;RACK"},
    {"traincar", "XAB", "TR;TV;FRT;RACK"},
    {"traincar", "XG", "TR;TV;FRT;HOPP"},
    {"traincar", "XGB", "TR;TV;FRT;HOPP"},
    {"traincar", "XGC", "TR;TV;FRT;HOPP"},
    {"traincar", "XGE", "TR;TV;FRT;HOPP"},
    {"traincar", "XGR", "TR;TV;FRT;HOPP"},
    {"traincar", "XGS", "TR;TV;FRT;HOPP"},
    {"traincar", "XHC", "TR;TV;FRT;HOPP"},
    {"traincar", "XHB", "TR;TV;FRT;HOPP"},
    {"traincar", "XHE", "TR;TV;FRT;HOPP"},
    {"traincar", "XHR", "TR;TV;FRT;HOPP"},
    {"traincar", "XHS", "TR;TV;FRT;HOPP"},
    {"traincar", "XHT", "TR;TV;FRT;HOPP"},
    {"traincar", "XGT", "TR;TV;FRT;HOPP"},
    {"traincar", "XB", "TR;TV;FRT;REEF"},
    {"traincar", "XBD", "TR;TV;FRT;REEF"},
    {"traincar", "XBG", "TR;TV;FRT;REEF"},
    {"traincar", "XBI", "TR;TV;FRT;REEF"},
    {"traincar", "XR", "TR;TV;FRT;REEF"},
    {"traincar", "XRI", "TR;TV;FRT;REEF"},
    {"traincar", "XRM", "TR;TV;FRT;REEF"},
    {"traincar", "XV", "TR;TV;FRT;REEF"},
    {"traincar", "XVG", "TR;TV;FRT;REEF"},
    {"traincar", "XVP", "TR;TV;FRT;REEF"},
    {"traincar", "XL", "TR;TV;FRT;ANTX"},
    {"traincar", "XLA", "TR;TV;FRT;ANTX"},
    {"traincar", "XLC", "TR;TV;FRT;ANTX"},
    {"traincar", "XLH", "TR;TV;FRT;ANTX"},
    {"traincar", "XI", "TR;TV;FRT;OTHR"},
    {"traincar", "XIB", "TR;TV;FRT;OTHR"},
    {"traincar", "XIT", "TR;TV;FRT;OTHR"},
    {"traincar", "XS", "TR;TV;FRT;OTHR"},
    {"traincar", "XSN", "TR;TV;FRT;OTHR"},
    {"traincar", "XSU", "TR;TV;FRT;OTHR"},
    {"drivercommand", "YD", "SQ;GEN"},
    {"htmlasset", "YH", "HT"},
    {"map", "YM", "RT"},
    {"profile", "YP", "SS"},
    {"region", "YX", "REGN"},
    {"behavior", "YR", "RU;GEN"},
    {"activity", "YS", "SC"},
    {"traincar", "ZE", "TR;CMP;ESPC"},
    {"hornsound", "ZH", "TR;CMP;HORN"},
    {"interior", "ZI", "TR;CMP;INTR"},
    {"pantograph", "ZP", "TR;CMP;PANT"},
    {"enginesound", "ZS", "TR;CMP;ESND"},
    {"bogey", "ZB", "TR;CMP;BOGY"},
    {"pigmora-template", "ZX", "LVT"},
    {"pigmora-skin", "ZY", "LVS"},
    {nullptr, nullptr, nullptr},
};

// Records are chosen by priority, not by order. A later record replaces the best so far only when
// its priority is strictly higher, so TX;ENV at 1 keeps its place over TX at 0. The final record,
// with an empty pattern and priority -1, is chosen only when it matches and no other record does.
const CategoryType kCategoryTypes[kCategoryTypeCount] = {
    {"LVT", "pigmoratemplate", 0},
    {"BD", "building", 0},
    {"SQ", "script", 0},
    {"HT", "html", 0},
    {"PP", "people", 0},
    {"CMP;MESH", "mesh", 0},
    {"CY", "commodity", 0},
    {"RD", "road", 0},
    {"RT", "route", 0},
    {"RU", "rule", 0},
    {"SC", "scenario", 0},
    {"SS", "session", 0},
    {"TP", "topology", 0},
    {"TX;ENV", "textureenv", 1},
    {"TX", "texturenonenv", 0},
    {"TK", "track", 0},
    {"TO", "trackobjects", 0},
    {"VE", "vehicle", 0},
    {"SD", "sound", 0},
    {"FA", "fauna", 0},
    {"FL", "flora", 0},
    {"DR", "driver", 0},
    {"TR", "train", 0},
    {"SY", "scenery", 0},
    {"MS", "misc", 0},
    {"", "misc", -1},
};

// Indexed by ConfigWord. The n-th text here must be the word of the n-th enumerator, and the count
// must stay at kConfigWordCount, or ConfigWordName hands back the wrong word.
const char *const kConfigWords[kConfigWordCount] = {
    "category-class", "category-region-0", "origin",         "mesh-table",     "class",
    "scriptclass",    "region",            "kuid-table",     "type",           "istrack",
    "isroad",         "isfreeway",         "trackside",      "product-type",   "category-era",
    "category-keyword", "company",         "privileges",     "permit-commit",  "permit-edit",
    "permit-listing", "engine",            "traincar",       "tender",         "mojunction",
    "speedboard",     "signal",            "custom-category-list",
};

// Gives the interned word for a ConfigWord value. word must lie between 0 and kConfigWordCount -
// 1, because it is used directly as an array index.
const Vok::PString &ConfigWordName(int word) {
    // Interned once; the strings live as long as the process.
    static const Vok::PString *const names = [] {
        // The lambda runs once, on the first call. C++ makes the first initialization of a local
        // static safe even when several threads arrive at the same time.
        auto *made = new Vok::PString[kConfigWordCount];
        // Each word becomes a pooled string in enum order, so names[kWordRegion] holds the pooled
        // text of region.
        for (int i = 0; i < kConfigWordCount; ++i) made[i] = Vok::PString(kConfigWords[i]);
        return made;
    }();
    return names[word];
}

// Reverses RegionCode: the two letters come from bits 8-15 and bits 0-7, and the blanks in the
// high bytes are dropped.
Vok::String RegionCodeText(uint32_t code) {
    // 0 is the none value that RegionCodeForName returns on a miss, so a failed name lookup turns
    // into an empty string here.
    if (code == 0) return Vok::String();
    // Example: R('U','S') is 0x20205553. Bits 8-15 give 0x55 (U) and bits 0-7 give 0x53 (S), so
    // the text is US followed by its NUL.
    const char text[3] = {char((code >> 8) & 0xFF), char(code & 0xFF), 0};
    return Vok::String(text);
}

// Walks every record, so the 00 of the Generic record counts as a code too. Letters are compared
// as raw bytes, so US is a code but us is not.
static bool IsCodeOfSomeRegion(char a, char b) {
    const uint32_t code = RegionCode(a, b);
    for (const Region &r : kRegions)
        if (r.code == code) return true;
    return false;
}

bool IsRegionCode(const char *text) {
    // The tests run left to right and stop early. text is checked for null before it is read, and
    // text[2] is read only after text[0] and text[1] are known to be non-NUL, so a short string is
    // never read past its end. USA fails on its third character.
    return text && text[0] && text[1] && !text[2] && IsCodeOfSomeRegion(text[0], text[1]);
}

// The first record in table order wins, and case is ignored only for ASCII letters. A name spelled
// like an alias, such as usa or Britain, gives that alias's shared code (US or UK).
uint32_t RegionCodeForName(const char *text) {
    // A null name has no region and gets 0, the none code.
    if (!text) return 0;
    for (const Region &r : kRegions)
        if (Vok::AsciiCompareIgnoreCase(r.name, text) == 0) return r.code;
    return 0;
}

// A null text gives an empty string, the same as an unknown name.
Vok::String RegionPatternFromText(const char *text) {
    if (!text) return Vok::String();
    // Only the first two characters are tested, and the test is case-sensitive. USA begins with
    // the code US and is handed back whole, while Canada begins with Ca, which is not a code, and
    // falls through to the name lookup.
    if (text[0] && text[1] && IsCodeOfSomeRegion(text[0], text[1])) return Vok::String(text);
    // Name lookup, then back to text. Canada gives the CA code and so the text CA; a text that is
    // neither a code prefix nor a region name gives 0 and so an empty string.
    return RegionCodeText(RegionCodeForName(text));
}

namespace {
const char *FirstKindMatching(const char *categories) {
    for (const Kind &k : kKinds) {
        // The record with an empty kind closes the table; reaching it means no kind fits.
        if (!k.kind[0]) break;
        if (MatchCategoryList(k.codes, categories)) return k.kind;
    }
    // Returns an empty literal rather than null, so callers can always read the answer as text.
    return "";
}
} // namespace

// The returned pointers point at the table's string literals, so they stay valid after the cache
// below forgets them.
const char *KindFromCategories(const char *categories) {
    // A null text bypasses the cache, because building a std::string from a null pointer is
    // undefined.
    if (!categories) return FirstKindMatching(categories);
    // The same few category lists come back asset after asset (a rebuild
    // fills every record), and each answer is a walk of the whole table:
    // the answers are kept per thread, for up to 1,024 lists at a time.
    thread_local std::unordered_map<std::string, const char *> known;
    // The key is a copy of the text, so the caller's buffer may change or go away after the call.
    std::string key(categories);
    const auto found = known.find(key);
    if (found != known.end()) return found->second;
    const char *kind = FirstKindMatching(categories);
    // When 1,024 lists are held, the whole map is dropped at once rather than one entry being
    // evicted, and then this answer is added. This keeps the memory per thread bounded.
    if (known.size() >= 1024) known.clear();
    // The key is moved in, so the text is copied only once.
    known.emplace(std::move(key), kind);
    return kind;
}

// Scans every record, the last one included.
const char *CategoryTypeFromCategories(const char *categories) {
    const char *best = "";
    // Lower than every priority in the table, so the first matching record always becomes the
    // best.
    int32_t bestPriority = -10000;
    for (const CategoryType &t : kCategoryTypes) {
        // The priority test runs first, so records that could not win skip the pattern match.
        // Example: for TX;ENV;GRND, TX;ENV (priority 1) matches and sets textureenv; TX (priority
        // 0) is not above 1 and is skipped, so the answer stays textureenv.
        if (t.priority > bestPriority && MatchCategoryList(t.pattern, categories)) {
            best = t.type;
            bestPriority = t.priority;
        }
    }
    // Empty when no record matched.
    return best;
}

namespace {

// Finds the first legacy record for the code. A record applies when the asked kind is null or
// empty, when the record's kind is null, or when the two kinds are equal ignoring ASCII case.
const char *LegacyCodes(const char *kind, const char *code) {
    const bool anyKind = !kind || !kind[0];
    for (const LegacyKindCode &l : kLegacyKindCodes) {
        // The all-null last record ends the walk.
        if (!l.code) break;
        // The code is compared first. It is non-null here because LegacyTypeToCategory returns
        // early on a null code.
        if (Vok::AsciiCompareIgnoreCase(l.code, code) != 0) continue;
        if (anyKind || !l.kind || Vok::AsciiCompareIgnoreCase(l.kind, kind) == 0) return l.codes;
    }
    // No record exists for this code and kind.
    return "";
}

} // namespace

// A per-thread memo of the last eight (kind, code) pairs, placed in front of LegacyCodes. Answers
// point at table literals, so they outlive the memo.
const char *LegacyTypeToCategory(const char *kind, const char *code) {
    // A null code has no answer.
    if (!code) return "";
    // A null kind becomes empty, which LegacyCodes treats as any kind, so null and empty ask the
    // same question and share memo slots.
    if (!kind) kind = "";
    // The answers for the pairs met last on this thread (a rebuild asks for
    // the same few asset after asset; each was a walk of the table).
    struct Answer {
        // Copies of the asked texts, so later comparisons do not depend on the caller's buffers.
        std::string kind, code;
        // Null marks a slot that was never filled. A filled slot always holds a non-null literal,
        // even when the answer is empty.
        const char *codes = nullptr;
    };
    constexpr size_t kKept = 8;
    // Each thread has its own slots and counter, so no lock is needed.
    thread_local Answer answers[kKept];
    thread_local size_t next = 0;
    // Compared exactly, with case, so AS and as occupy separate slots even though LegacyCodes
    // answers them alike.
    for (const Answer &a : answers)
        if (a.codes && a.kind == kind && a.code == code) return a.codes;
    // On a miss, the table is walked.
    const char *codes = LegacyCodes(kind, code);
    // Pairs whose texts together exceed 256 characters are answered but not kept, so the kept
    // copies stay short.
    if (std::strlen(kind) + std::strlen(code) > 256) return codes;
    // Slots are reused in turn. The ninth pair kept on a thread finds next at 8, lands in slot 0
    // (8 % 8) and replaces the oldest entry.
    Answer &put = answers[next++ % kKept];
    put.kind = kind;
    put.code = code;
    // Stored last; together with the copied texts it makes this slot a hit for the same pair.
    put.codes = codes;
    return codes;
}

} // namespace AssetTables

#pragma once
// The text form of a tag tree, the config text (files with the extension
// "txt", such as config.txt): one tag per line, its name, blanks and its
// value; a container's tags inside braces.
//
//   kind                                    "scenery"
//   trainz-build                            3.5
//
//   mesh-table
//   {
//     default
//     {
//       mesh                                "body.im"
//     }
//   }
//
// Reading. The reader takes a value's kind from its shape: nothing or a
// '{' (also on a later line) is a tag without a value or a container; an
// optional '-' with digits and at least one '.' a float (an exponent in the
// form that FormatTagFloat writes, "1.0e+20", is part of a float); the same
// without a '.' an int; a line of digits, blanks, tabs, commas, '-' and '.'
// a float list; anything else a string. A string that begins with a double
// quote runs to the next double quote, across line ends. A string holding
// one KUID tag ("<kuid:...>", "<kuid2:...>", "<NULL>", any case) becomes a
// KUID. Names are lower-cased (A to Z only) and cut at 511 bytes. A file
// with the UTF-8 byte-order mark is UTF-8; without it, strings are taken as
// Windows-1252 and converted. The reader never fails: odd shapes become
// strings, overlong names and numbers are cut, a missing '}' closes the
// open blocks at the end of the text, and a NUL byte ends the text.
//
// Everything read is outside input: values are read into growable buffers
// (any length), names and numbers into fixed ones that are never passed.
// Containers nest at most kMaxTagDepth levels below the root: a container
// deeper than that is stored empty, its tags are read and dropped, and the
// cut is logged once per read.
//
// Writing. The writer lays a tree out with the UTF-8 byte-order mark, CR LF
// line ends, two blanks of indentation per level and every value at column
// 40; a container tag after the first child of its block is preceded by a
// blank line. Values are turned into text with the value converters; strings
// are written in double quotes (a double quote inside becomes an
// apostrophe), numbers, number lists and KUIDs bare. Children are written by
// position, so several children of one name each appear with their own
// value. The same depth limit holds: deeper containers are written empty
// and the cut is logged.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/Stream.h"
#include "vokbase/PString.h"

#include <cstddef>
#include <cstdint>

// Reads the config text from the stream's position into the handle. The
// handle is emptied first; the first tag makes it a new container, so a text
// without tags (or a stream that is not open) leaves it empty. utf8 is false
// on the outermost call: the reader then looks for the byte-order mark
// itself. A '}' at the outermost level ends the reading; the stream is left
// behind the last byte the reader used.
void ConfigTextRead(ACSChunkRef &handle, TStream &stream, bool utf8);

// Writes the handle's container as config text at the stream's position:
// EF BB BF, CR LF, then the children. Nothing is written for an empty
// handle or one that does not hold a container.
void ConfigTextWrite(const ACSChunkRef &handle, TStream &stream);

// The tag-name form of a name: A to Z lowered, every byte of value 32 or
// less and every byte of 0x80 or more replaced by '_', at most 1024 bytes.
// The bytes are written to out (room for kTagNameMax bytes, no NUL added)
// and their count is returned.
constexpr size_t kTagNameMax = 1024;
size_t ToTagName(const char *name, size_t length, char *out);
// The same as a pooled string (the empty name gives the null string).
Vok::PString ToTagName(const char *name);

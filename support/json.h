/*
 * json.h - a small strict JSON reader for the answers of token endpoints.
 *
 * Pure code (no Windows header).  json_parse checks a whole document
 * against the JSON grammar (one value, nothing but blanks after it, no
 * control characters in strings, valid escapes and UTF-8) and records its
 * values as nodes of the caller's json_doc; nothing is allocated.  A
 * document longer than JSON_MAX_TEXT, deeper than JSON_MAX_DEPTH or with
 * more than JSON_MAX_NODES values is refused, so an endpoint cannot make
 * the reader work without bound.  The doc points into the text, which must
 * outlive it.  A json_doc is about 2 KB: small enough for a thread's stack.
 */
#ifndef CV_SUPPORT_JSON_H
#define CV_SUPPORT_JSON_H

#include <cstddef>

enum { JSON_MAX_TEXT = 65536, JSON_MAX_DEPTH = 16, JSON_MAX_NODES = 128 };

enum json_type {
    JSON_NULL,
    JSON_FALSE,
    JSON_TRUE,
    JSON_NUMBER,
    JSON_STRING,
    JSON_ARRAY,
    JSON_OBJECT
};

struct json_node {
    json_type type;
    int start, length; /* the value's text: a string without its quotes */
    int end;           /* index of the first node after this value's children */
};

struct json_doc {
    const char *text;
    int count; /* nodes used; node 0 is the document's value */
    json_node nodes[JSON_MAX_NODES];
};

/* 1 when text[0 .. length) is one valid JSON document within the limits,
   0 otherwise (doc->count is then 0). */
int json_parse(json_doc *doc, const char *text, size_t length);

/* The node of member key of the object at node object (0 for the
   document), the first of equal keys; -1 when there is none or object is
   not an object. */
int json_member(const json_doc *doc, int object, const char *key);

/* The unescaped text of a string node in out (size bytes, NUL included):
   1, or 0 (out empty) when the node is not a string, holds a NUL
   character, or does not fit. */
int json_string(const json_doc *doc, int node, char *out, size_t size);

/* A number node without fraction or exponent, or a string node of decimal
   digits (some endpoints quote their numbers), as a non-negative value up
   to 2^31 - 1: 1, or 0 when it is anything else. */
int json_count(const json_doc *doc, int node, long *out);

/* Shortcuts for a member of the document's top-level object. */
int json_get_string(const json_doc *doc, const char *key, char *out, size_t size);
int json_get_count(const json_doc *doc, const char *key, long *out);

#endif

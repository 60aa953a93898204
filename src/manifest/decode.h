// The release list package's internals: the JSON decoder, apart from
// signature checking so that it can be tested on its own, and the rule for
// SHA-256 texts that validation applies. Only Parse (manifest.h) may hand a
// Manifest to the rest of the system; this header is internal to the package
// and its tests.
#pragma once

#include <string_view>

#include "common/error.h"
#include "manifest/manifest.h"

namespace manifest::internal {

// Decodes `json` straight into a Manifest, following the rules of Go's
// encoding/json that the release list relies on:
//   - object keys match the record's keys without regard to letter case
//     (Unicode simple folding, so "\u017f" matches "s"); unknown keys are
//     skipped after a full syntax check of their values;
//   - null leaves a field unchanged (its zero value in a fresh record), and
//     "launcher": null means no launcher;
//   - a value of the wrong type is an error, and so is a number where an
//     integer belongs unless it is an integer literal within int64 (no
//     fraction, no exponent, no overflow);
//   - a key given twice is decoded twice, the later value winning (a record
//     or list given twice is decoded into the earlier one, as Go does).
// Unlike Go, which replaces invalid UTF-8 and unpaired \u surrogates with
// U+FFFD, both are refused: text in the release list must be valid UTF-8,
// and no conforming writer produces anything else.
// Returns the decoded Manifest (not yet validated) or the decoding error.
common::Result<Manifest> Decode(std::string_view json);

// Exactly 64 lowercase hexadecimal digits.
bool validSHA(std::string_view s);

}  // namespace manifest::internal

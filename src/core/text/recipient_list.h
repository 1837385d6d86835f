#pragma once

#include "core/text/recipient.h"

#include <QHash>
#include <QString>

#include <vector>

namespace quillpost {

// A list holds each address once, compared by full Unicode case folding (`fold_case`), as the
// address parser and the import compare them.

/// Whether the record carries anything besides its address: a name, a company or any extra column.
bool has_fields(const Recipient& recipient);

/// `list` followed by the records of `imported` whose address it does not hold yet, in their order; a
/// record of `list` that carries nothing but its address takes the fields of its imported namesake.
std::vector<Recipient> merge_recipients(const std::vector<Recipient>& list, std::vector<Recipient> imported);

/// Records that have left a list, by folded address, with the fields an import attached to them.
using SetAside = QHash<QString, Recipient>;

/// Gives each record of `parsed` the fields of the record of `before` with the same address, so that
/// reading a list's text again keeps what an import attached; `before` is left without them. Records of
/// `before` that `parsed` no longer holds go to `aside`, and come back from there when their address does.
void keep_fields(std::vector<Recipient>& parsed, std::vector<Recipient>& before, SetAside& aside);

} // namespace quillpost

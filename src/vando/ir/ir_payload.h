// payload<T>(tree): the value held by a tree already known to be of the kind of T. Shared by the
// source files of the in-memory value tree (ir.cc, ir_replay.cc, ir_reader.cc); not part of its
// interface.
#pragma once

#include "vando/ir/ir.h"

namespace vando::ir::detail {

// REQUIRES: tree.get_if<T>() != nullptr.
template <class T>
const T& payload(const IntermediateRepresentation& tree) {
  return *tree.get_if<T>();
}

}  // namespace vando::ir::detail

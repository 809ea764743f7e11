/*
 * Maps each transaction behaviour to the BEGIN statement that opens it.
 */
#include "vando/sqlite/transaction.h"

namespace vando::sqlite {

const char* detail::begin_statement(TransactionBehaviour behaviour) noexcept {
  switch (behaviour) {
    case TransactionBehaviour::Deferred:
      return "BEGIN DEFERRED";
    case TransactionBehaviour::Immediate:
      return "BEGIN IMMEDIATE";
    case TransactionBehaviour::Exclusive:
      return "BEGIN EXCLUSIVE";
  }
  // Only a value outside the enumerators gets here.
  return "BEGIN DEFERRED";
}

}  // namespace vando::sqlite

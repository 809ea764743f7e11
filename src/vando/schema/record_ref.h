// Records seen through their schema kind: a borrowed, type-erased reference to a record, and
// the owned, type-erased record that decoding a stored value yields.
//
// A schema kind checks at run time that a record it is given is of its own record type; the
// reference carries the record's type identity and a printable type name for the error it
// reports otherwise.
#pragma once

#include <any>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace vando::schema {

// The printable name of a record type, used in "invalid type: <name>, expected <kind>" errors.
// Record types of the registered kinds specialise it beside their kind.
template <class T>
inline constexpr std::string_view kRecordTypeName = "an unregistered record type";

// A borrowed record of any type. The record must outlive the reference.
class RecordRef {
 public:
  template <class T>
  static RecordRef of(const T& record) noexcept {
    return RecordRef(std::addressof(record), typeid(T), kRecordTypeName<T>);
  }
  RecordRef(const void* record, const std::type_info& type, std::string_view type_name) noexcept
      : record_(record), type_(&type), type_name_(type_name) {}

  const std::type_info& type() const noexcept { return *type_; }
  std::string_view type_name() const noexcept { return type_name_; }
  // The record when it is of type T, else null.
  template <class T>
  const T* get_if() const noexcept {
    return *type_ == typeid(T) ? static_cast<const T*>(record_) : nullptr;
  }

 private:
  const void* record_;
  const std::type_info* type_;
  std::string_view type_name_;
};

// An owned record of the reading schema kind's record type (an avro::AvroValue for "avro");
// recover it with get_if<T>(). Made only through of(): a converting constructor from anything
// would make Result<AnyRecord> ambiguous to construct.
class AnyRecord {
 public:
  template <class T>
  static AnyRecord of(T record) {
    AnyRecord r;
    r.value_ = std::move(record);
    return r;
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::any_cast<T>(&value_);
  }
  template <class T>
  T* get_if() noexcept {
    return std::any_cast<T>(&value_);
  }

 private:
  AnyRecord() = default;
  std::any value_;
};

}  // namespace vando::schema

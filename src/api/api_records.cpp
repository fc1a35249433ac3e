#include "api/api_records.h"

#include "util/strict_json.h"

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace quorvik {
namespace {

// A reply is read straight into its record, event by event: nothing of the JSON tree is
// kept, so a body costs its record and not the many times its size a tree would (a 16 MiB
// reply of `[0,0,...]` is refused at its first element instead of building millions of
// nodes), and a key the record does not name is skipped without being stored.

class Frame;

// What takes one JSON value: a scalar whole, or a container through the frame it opens.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  virtual bool scalar(StrictJson&& value) = 0;
  // The frame that reads the container's content; nullptr refuses it.
  virtual std::unique_ptr<Frame> container(bool array_form) = 0;
};

// An open object or array.
class Frame {
 public:
  virtual ~Frame() = default;
  // An object's next member; false refuses the body.
  virtual bool key(std::string_view) { return false; }
  // Where the next value goes (an array's next element, or the value of the key just
  // read); nullptr refuses it.
  virtual ValueSink* value() = 0;
  // The container ended; false refuses the body.
  virtual bool close() { return true; }
};

// A value nobody reads, however deeply it nests; the parser still checks it is JSON.
class SkipSink final : public ValueSink {
 public:
  bool scalar(StrictJson&&) override { return true; }
  std::unique_ptr<Frame> container(bool) override;
};
SkipSink SKIP;

class SkipFrame final : public Frame {
 public:
  bool key(std::string_view) override { return true; }
  ValueSink* value() override { return &SKIP; }
};
std::unique_ptr<Frame> SkipSink::container(bool) { return std::make_unique<SkipFrame>(); }

// What a missing field (absent key, or array ended before it) gives in each form.
enum class Missing { Refused, Empty };

// One field of a record: its key, what its absence gives, and how a value fills it.
template <class T>
struct FieldSpec {
  std::string_view key;
  Missing in_object = Missing::Refused;
  Missing in_array = Missing::Refused;
  bool (*scalar)(T&, StrictJson&&) = nullptr;                         // nullptr: no scalar fits
  std::unique_ptr<Frame> (*container)(T&, bool array_form) = nullptr;  // nullptr: no container fits
};

// Each record's fields in declared order (the array form's order); defined below.
template <class T>
const std::vector<FieldSpec<T>>& fields();

// A record as an object (named keys in any order, unknown ones skipped, a named one at
// most once) or as an array of its fields by position (at most one element per field).
template <class T>
class RecordFrame final : public Frame, ValueSink {
 public:
  RecordFrame(T& target, bool array_form) : target_(target), array_form_(array_form) {}

  bool key(std::string_view k) override {
    current_ = nullptr;
    for (std::size_t i = 0; i < specs_.size(); ++i) {
      if (specs_[i].key != k) continue;
      if (seen_[i]) return false;
      seen_[i] = true;
      current_ = &specs_[i];
      break;
    }
    return true;
  }
  ValueSink* value() override {
    if (!array_form_) return current_ ? static_cast<ValueSink*>(this) : &SKIP;
    if (elements_ == specs_.size()) return nullptr;
    seen_[elements_] = true;
    current_ = &specs_[elements_++];
    return this;
  }
  bool close() override {
    for (std::size_t i = 0; i < specs_.size(); ++i)
      if (!seen_[i] && (array_form_ ? specs_[i].in_array : specs_[i].in_object) == Missing::Refused) return false;
    return true;
  }

  bool scalar(StrictJson&& v) override { return current_->scalar && current_->scalar(target_, std::move(v)); }
  std::unique_ptr<Frame> container(bool array_form) override {
    return current_->container ? current_->container(target_, array_form) : nullptr;
  }

 private:
  T& target_;
  const std::vector<FieldSpec<T>>& specs_ = fields<T>();
  std::vector<bool> seen_ = std::vector<bool>(specs_.size());
  const FieldSpec<T>* current_ = nullptr;
  bool array_form_;
  std::size_t elements_ = 0;
};

// A whole record, never null.
template <class T>
class RecordSink final : public ValueSink {
 public:
  explicit RecordSink(T* target = nullptr) : target(target) {}
  T* target;
  bool scalar(StrictJson&&) override { return false; }
  std::unique_ptr<Frame> container(bool array_form) override {
    return std::make_unique<RecordFrame<T>>(*target, array_form);
  }
};

// The elements of a list of records. An element is read while it is the last one, so
// growing the list never moves a record that a frame is filling.
template <class T>
class ListFrame final : public Frame {
 public:
  explicit ListFrame(std::vector<T>& items) : items_(items) {}
  ValueSink* value() override {
    element_.target = &items_.emplace_back();
    return &element_;
  }

 private:
  std::vector<T>& items_;
  RecordSink<T> element_;
};

// A list of records: an array, never null.
template <class T>
class ListSink final : public ValueSink {
 public:
  explicit ListSink(std::vector<T>& items) : items_(items) {}
  bool scalar(StrictJson&&) override { return false; }
  std::unique_ptr<Frame> container(bool array_form) override {
    if (!array_form) return nullptr;
    return std::make_unique<ListFrame<T>>(items_);
  }

 private:
  std::vector<T>& items_;
};

template <class T>
bool assign(T& field, Result<T> r) {
  if (!r) return false;
  field = std::move(r).value();
  return true;
}

template <class>
struct member_of;
template <class R, class V>
struct member_of<V R::*> {
  using record = R;
  using value = V;
};

template <class>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};

template <class>
struct is_vector : std::false_type {};
template <class V>
struct is_vector<std::vector<V>> : std::true_type {};

// A scalar of the field's type; each type is read strictly.
template <class V>
bool read_scalar(V& field, StrictJson&& v) {
  if constexpr (std::is_same_v<V, std::string>) return assign(field, strict_json::text(std::move(v)));
  else if constexpr (std::is_same_v<V, double>) return assign(field, strict_json::f64(v));
  else if constexpr (std::is_same_v<V, bool>) return assign(field, strict_json::boolean(v));
  else if constexpr (std::is_same_v<V, std::uint32_t>) return assign(field, strict_json::u32(v));
  else return false;  // a record: never a scalar
}

// The field that member M fills. An optional field takes null as empty; a record field
// takes an object or an array; a list field takes an array of records.
template <auto M>
FieldSpec<typename member_of<decltype(M)>::record> field(std::string_view key, Missing in_object,
                                                         Missing in_array) {
  using R = typename member_of<decltype(M)>::record;
  using V = typename member_of<decltype(M)>::value;
  FieldSpec<R> f{key, in_object, in_array};
  if constexpr (is_vector<V>::value) {
    using E = typename V::value_type;
    f.container = [](R& r, bool array_form) -> std::unique_ptr<Frame> {
      if (!array_form) return nullptr;
      return std::make_unique<ListFrame<E>>(r.*M);
    };
  } else if constexpr (is_optional<V>::value) {
    using E = typename V::value_type;
    f.scalar = [](R& r, StrictJson&& v) {
      if (v.is_null()) {
        (r.*M).reset();
        return true;
      }
      return read_scalar((r.*M).emplace(), std::move(v));
    };
    if constexpr (std::is_class_v<E> && !std::is_same_v<E, std::string>) {
      f.container = [](R& r, bool array_form) -> std::unique_ptr<Frame> {
        return std::make_unique<RecordFrame<E>>((r.*M).emplace(), array_form);
      };
    }
  } else {
    f.scalar = [](R& r, StrictJson&& v) { return read_scalar(r.*M, std::move(v)); };
  }
  return f;
}

constexpr Missing REFUSED = Missing::Refused;
constexpr Missing EMPTY = Missing::Empty;

template <>
const std::vector<FieldSpec<HealthResponse>>& fields() {
  using H = HealthResponse;
  static const std::vector<FieldSpec<H>> f = {
      field<&H::status>("status", REFUSED, REFUSED),
      field<&H::tenant_id>("tenant_id", REFUSED, REFUSED),
      field<&H::tenant_name>("tenant_name", REFUSED, REFUSED),
      field<&H::plan_tier>("plan_tier", EMPTY, REFUSED),
      field<&H::version>("version", EMPTY, REFUSED),
  };
  return f;
}

template <>
const std::vector<FieldSpec<EntityResponse>>& fields() {
  using E = EntityResponse;
  static const std::vector<FieldSpec<E>> f = {
      field<&E::id>("id", REFUSED, REFUSED),
      field<&E::entity_name>("entity_name", REFUSED, REFUSED),
      field<&E::entity_code>("entity_code", EMPTY, REFUSED),
      field<&E::currency>("currency", REFUSED, REFUSED),
      field<&E::is_active>("is_active", REFUSED, REFUSED),
  };
  return f;
}

template <>
const std::vector<FieldSpec<ClassificationResponse>>& fields() {
  using C = ClassificationResponse;
  static const std::vector<FieldSpec<C>> f = {
      field<&C::document_type>("document_type", REFUSED, REFUSED),
      field<&C::confidence>("confidence", REFUSED, REFUSED),
  };
  return f;
}

template <>
const std::vector<FieldSpec<BoundingBox>>& fields() {
  using B = BoundingBox;
  static const std::vector<FieldSpec<B>> f = {
      field<&B::page>("page", REFUSED, REFUSED),
      field<&B::x>("x", REFUSED, REFUSED),
      field<&B::y>("y", REFUSED, REFUSED),
      field<&B::width>("width", REFUSED, REFUSED),
      field<&B::height>("height", REFUSED, REFUSED),
  };
  return f;
}

template <>
const std::vector<FieldSpec<ExtractedField>>& fields() {
  using F = ExtractedField;
  static const std::vector<FieldSpec<F>> f = {
      field<&F::field_name>("field_name", REFUSED, REFUSED),
      field<&F::value>("value", REFUSED, REFUSED),
      field<&F::confidence>("confidence", REFUSED, REFUSED),
      field<&F::is_critical>("is_critical", REFUSED, REFUSED),
      field<&F::is_editable>("is_editable", REFUSED, REFUSED),
      field<&F::bounding_box>("bounding_box", EMPTY, EMPTY),
  };
  return f;
}

template <>
const std::vector<FieldSpec<ExtractionResponse>>& fields() {
  using X = ExtractionResponse;
  // Absent flags are false; a null one is refused like any other non-boolean.
  static const std::vector<FieldSpec<X>> f = {
      field<&X::status>("status", REFUSED, REFUSED),
      field<&X::document_id>("documentId", REFUSED, REFUSED),
      field<&X::ap_invoice_id>("apInvoiceId", EMPTY, EMPTY),
      field<&X::fields>("fields", REFUSED, REFUSED),
      field<&X::overall_confidence>("overall_confidence", REFUSED, REFUSED),
      field<&X::vendor_name>("vendor_name", EMPTY, REFUSED),
      field<&X::amount>("amount", EMPTY, REFUSED),
      field<&X::invoice_date>("invoice_date", EMPTY, REFUSED),
      field<&X::invoice_number>("invoice_number", EMPTY, REFUSED),
      field<&X::gst_number>("gst_number", EMPTY, EMPTY),
      field<&X::is_gst_mismatch>("is_gst_mismatch", EMPTY, EMPTY),
      field<&X::is_period_locked>("is_period_locked", EMPTY, EMPTY),
  };
  return f;
}

template <>
const std::vector<FieldSpec<PostEntryResponse>>& fields() {
  using P = PostEntryResponse;
  static const std::vector<FieldSpec<P>> f = {
      field<&P::entry_id>("entryId", REFUSED, REFUSED),
      field<&P::entry_url>("entryUrl", EMPTY, EMPTY),
  };
  return f;
}

// Hands each event to the sink of the value it belongs to.
class Reader final : public StrictJsonEvents {
 public:
  explicit Reader(ValueSink& root) : root_(&root) {}

  bool scalar(StrictJson&& v) override {
    ValueSink* sink = next();
    return sink && sink->scalar(std::move(v));
  }
  bool start_object() override { return open(false); }
  bool key(std::string&& k) override { return frames_.back()->key(k); }
  bool end_object() override { return close(); }
  bool start_array() override { return open(true); }
  bool end_array() override { return close(); }

 private:
  ValueSink* next() {
    if (frames_.empty()) return std::exchange(root_, nullptr);  // the body's one value
    return frames_.back()->value();
  }
  bool open(bool array_form) {
    ValueSink* sink = next();
    if (!sink) return false;
    auto frame = sink->container(array_form);
    if (!frame) return false;
    frames_.push_back(std::move(frame));
    return true;
  }
  bool close() {
    const bool ok = frames_.back()->close();
    frames_.pop_back();
    return ok;
  }

  ValueSink* root_;
  std::vector<std::unique_ptr<Frame>> frames_;
};

template <class T>
Result<T> read_body(std::string_view body, ValueSink& root, T& out) {
  Reader reader(root);
  if (!read_strict_json(body, reader)) return Error(std::string(DECODE_ERROR_TEXT));
  return std::move(out);
}

template <class T>
Result<T> read_record(std::string_view body) {
  T out;
  RecordSink<T> root(&out);
  return read_body(body, root, out);
}

}  // namespace

Result<HealthResponse> read_health_response(std::string_view body) { return read_record<HealthResponse>(body); }
Result<std::vector<EntityResponse>> read_entity_list(std::string_view body) {
  std::vector<EntityResponse> out;
  ListSink<EntityResponse> root(out);
  return read_body(body, root, out);
}
Result<ClassificationResponse> read_classification_response(std::string_view body) {
  return read_record<ClassificationResponse>(body);
}
Result<ExtractionResponse> read_extraction_response(std::string_view body) {
  return read_record<ExtractionResponse>(body);
}
Result<PostEntryResponse> read_post_entry_response(std::string_view body) {
  return read_record<PostEntryResponse>(body);
}

}  // namespace quorvik

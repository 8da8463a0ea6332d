// The raw-JSON scanner and tree: callers' bodies, provider answers and signed
// feeds all pass through it. Beyond not crashing: validate and parse agree, a
// tree written out parses back to the same tree, numbers keep their text,
// compacting keeps the value, and the top-level member edits agree with the
// tree.
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/rawjson/prefix_end.h"
#include "internal/rawjson/rawjson.h"

namespace rawjson = halyx::rawjson;

namespace {

// Every number of the tree is one number token found in the input as written.
void check_numbers(const rawjson::Value& root, std::string_view text) {
  std::vector<const rawjson::Value*> work{&root};
  while (!work.empty()) {
    const rawjson::Value* v = work.back();
    work.pop_back();
    if (v->is_number()) {
      HALYX_FUZZ_CHECK(rawjson::valid_number(v->text()));
      HALYX_FUZZ_CHECK(text.find(v->text()) != std::string_view::npos);
    }
    for (const auto& item : v->items()) work.push_back(&item);
    for (const auto& m : v->members()) work.push_back(&m.value);
  }
}

void check_members(std::string_view text, const rawjson::Value& tree) {
  auto members = rawjson::object_members(text);
  HALYX_FUZZ_CHECK(members.has_value());
  HALYX_FUZZ_CHECK(members->size() == tree.members().size());
  for (size_t i = 0; i < members->size(); ++i) {
    const auto& span = (*members)[i];
    HALYX_FUZZ_CHECK(span.key == tree.members()[i].key);
    auto value = rawjson::parse(span.value.of(text));
    HALYX_FUZZ_CHECK(value.has_value() && *value == tree.members()[i].value);
  }

  auto buffer = std::make_shared<const std::string>(text);
  auto split = rawjson::split_members(buffer, *buffer);
  HALYX_FUZZ_CHECK(split.has_value());
  for (const auto& [key, raw] : *split) {
    const rawjson::Value* last = tree.find(key);
    HALYX_FUZZ_CHECK(last != nullptr);
    auto value = rawjson::parse(raw.view());
    HALYX_FUZZ_CHECK(value.has_value() && *value == *last);
  }

  if (tree.members().empty()) return;
  const std::string key = tree.members().front().key;
  auto found = rawjson::find_member(text, key);
  HALYX_FUZZ_CHECK(found.has_value() && found->has_value());

  auto removed = rawjson::remove_member(text, key);
  HALYX_FUZZ_CHECK(removed.has_value());
  auto without = rawjson::parse(*removed);
  HALYX_FUZZ_CHECK(without.has_value() && without->find(key) == nullptr);
  size_t repeats = 0;
  for (const auto& m : tree.members()) repeats += m.key == key;
  HALYX_FUZZ_CHECK(without->members().size() == tree.members().size() - repeats);

  auto set = rawjson::set_member(text, key, "[1.50e0]");
  HALYX_FUZZ_CHECK(set.has_value());
  auto with = rawjson::parse(*set);
  HALYX_FUZZ_CHECK(with.has_value() && with->members().size() == tree.members().size());
  const rawjson::Value* now = with->find(key);
  HALYX_FUZZ_CHECK(now != nullptr && now->is_array() && now->items().size() == 1 &&
                   now->items()[0].text() == "1.50e0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = halyx::fuzz::bytes(data, size);

  auto tree = rawjson::parse(text);
  HALYX_FUZZ_CHECK(tree.has_value() == rawjson::valid(text));

  auto prefix = rawjson::parse_prefix(text);
  if (prefix) {
    HALYX_FUZZ_CHECK(prefix->end <= text.size());
    auto end = rawjson::prefix_end(text);
    HALYX_FUZZ_CHECK(end.has_value() && *end == prefix->end);
    auto again = rawjson::parse(text.substr(0, prefix->end));
    HALYX_FUZZ_CHECK(again.has_value() && *again == prefix->value);
  }
  if (!tree) {
    HALYX_FUZZ_CHECK(!rawjson::compact(text).has_value());
    return 0;
  }
  HALYX_FUZZ_CHECK(prefix.has_value() && prefix->value == *tree);
  check_numbers(*tree, text);

  // Written out, with or without HTML escaping, the tree parses back the same.
  for (bool html : {true, false}) {
    std::string written = rawjson::write(*tree, {.escape_html = html});
    auto back = rawjson::parse(written);
    HALYX_FUZZ_CHECK(back.has_value() && *back == *tree);
    HALYX_FUZZ_CHECK(rawjson::write(*back, {.escape_html = html}) == written);
  }
  auto sorted = rawjson::parse(rawjson::write(*tree, {.sort_keys = true}));
  HALYX_FUZZ_CHECK(sorted.has_value());

  for (bool html : {false, true}) {
    auto compacted = rawjson::compact(text, {.escape_html = html});
    HALYX_FUZZ_CHECK(compacted.has_value() && compacted->size() <= text.size() + (html ? 5 * text.size() : 0));
    auto back = rawjson::parse(*compacted);
    HALYX_FUZZ_CHECK(back.has_value() && *back == *tree);
  }

  // A copy is equal and independent of the original.
  rawjson::Value copy = *tree;
  HALYX_FUZZ_CHECK(copy == *tree);
  rawjson::collapse_duplicate_members(copy);
  HALYX_FUZZ_CHECK(rawjson::parse(rawjson::write(copy)).has_value());

  if (tree->is_object()) check_members(text, *tree);
  return 0;
}

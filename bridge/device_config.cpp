/*
 * Reads the timeout settings of a command document and stores them, in milliseconds, into shared
 * atomic timeouts. ApplyDeviceConfig finds or appends xmlConfig and, inside it, Parameters under
 * the root. For each ConnTimeout, AuthTimeout or InitTimeout element among the Parameters
 * children, it joins the element's text with SettingText and parses it as seconds with
 * ReadConfigNumber. It then caps the value and stores it. Whenever the document has a root, both
 * containers exist afterwards, so the command itself is changed. A setting that doesn't parse
 * leaves its field as it was.
 */
#include "bridge/device_config.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/hex.h"

namespace quillet::bridge {
namespace {

// The first child element named like `name` (the document's name rule decides the spelling),
// appended when there is none.
xml::Node& EnsureChild(const xml::Document& document, xml::Node& parent, std::string_view name) {
  // Lookup and append use the same resolved spelling, so a second call finds the element that the
  // first one appended.
  std::string resolved = document.ResolveName(name);
  if (xml::Node* found = parent.FirstChildElement(resolved)) return *found;
  return parent.AppendElement(resolved);
}

// Text and CDATA pieces in order; a text piece after an earlier piece gets one space first.
std::string SettingText(const xml::Node& element) {
  std::string text;
  bool first = true;
  for (const auto& child : element.children()) {
    if (child->type() == xml::NodeType::kText) {
      // CDATA pieces never get a separator: text "2" then CDATA "0" gives "20", while CDATA "2"
      // then text "0" gives "2 0", which ReadConfigNumber rejects.
      if (!first) text.push_back(' ');
    } else if (child->type() != xml::NodeType::kCData) {
      continue;
    }
    text.append(child->value());
    first = false;
  }
  return text;
}

}  // namespace

std::optional<int64_t> ReadConfigNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string_view rest = text.substr(i);

  bool hex = false;
  // "0x12", "0X12", "$12", "x12" and "X12" all read as 18; a prefix with nothing after it, or a
  // lone sign, gives nullopt.
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    hex = true;
    rest.remove_prefix(2);
  } else if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) {
    hex = true;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;

  if (hex) {
    uint64_t value = 0;
    int significant = 0;
    for (char c : rest) {
      int digit = HexDigitValue(c);
      if (digit < 0) return std::nullopt;
      // Leading zeros are not counted, so "0x" followed by twenty zeros and a 1 still parses, but
      // a 17th significant digit is rejected before any bits could be shifted out.
      if (significant > 0 || digit != 0) ++significant;
      if (significant > 16) return std::nullopt;
      value = (value << 4) | static_cast<uint64_t>(digit);
    }
    // The negation wraps in unsigned arithmetic: "-0x1" becomes all ones and casts to -1, as does
    // "0xFFFFFFFFFFFFFFFF".
    if (negative) value = 0 - value;
    return static_cast<int64_t>(value);
  }

  // Accumulate as a negative number so that the lowest 64-bit value is reachable.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Rejects a step that would go below kMin: "-9223372036854775808" is accepted, while
    // "9223372036854775808" also reaches kMin but fails the positive check below.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

void ApplyDeviceConfig(xml::Document& command, DeviceTimeouts& timeouts) {
  xml::Node* root = command.root();
  if (root == nullptr) return;
  xml::Node& config = EnsureChild(command, *root, "xmlConfig");
  xml::Node& parameters = EnsureChild(command, config, "Parameters");

  // The count is read once, and the loop appends nothing to Parameters.
  const size_t count = parameters.child_count();
  for (size_t i = 0; i < count; ++i) {
    const xml::Node& setting = parameters.child(i);
    if (!setting.is_element()) continue;
    std::atomic<int32_t>* field = nullptr;
    bool is_init = false;
    // The setting names are compared literally, not through ResolveName as the containers are.
    if (setting.name() == "ConnTimeout") {
      field = &timeouts.ConnTimeoutMs;
    } else if (setting.name() == "AuthTimeout") {
      field = &timeouts.AuthTimeoutMs;
    } else if (setting.name() == "InitTimeout") {
      field = &timeouts.InitTimeoutMs;
      is_init = true;
    } else {
      continue;
    }
    std::optional<int64_t> seconds = ReadConfigNumber(SettingText(setting));
    if (!seconds) continue;
    // The cap is applied before multiplying by 1000: "20" stores 20000. Zero or less stores 0 for
    // InitTimeout and -1 for the others. A later duplicate setting overwrites an earlier one.
    int64_t value = std::min(*seconds, kMaxTimeoutSeconds);
    if (value <= 0) {
      field->store(is_init ? 0 : -1);
    } else {
      field->store(static_cast<int32_t>(value * 1000));
    }
  }
}

}  // namespace quillet::bridge

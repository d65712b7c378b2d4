/*
 * Holds merged settings in a map ordered by a case-blind comparison and answers lookups on it.
 * Lookups by key use the map's own search, while section queries start at lower_bound of the
 * prefix and walk forward until a key no longer has it. That walk depends on KeyLess and KeyEquals
 * folding letters in the same way. The map is const and shared, so copies of a Configuration need
 * no locking or duplication of the settings.
 */
#include "platform/config/Configuration.h"

#include <algorithm>

namespace platform::config {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && KeyEquals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool KeyLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char x = Lower(a[i]);
    const char y = Lower(b[i]);
    // Comparing as unsigned puts bytes from 0x80 up after ASCII, whether or not plain char is
    // signed.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

Configuration::Configuration() : settings_(std::make_shared<const Settings>()) {}

Configuration::Configuration(Settings settings)
    : settings_(std::make_shared<const Settings>(std::move(settings))) {}

std::optional<std::string> Configuration::Get(std::string_view key) const {
  const auto it = settings_->find(key);
  if (it == settings_->end()) return std::nullopt;
  return it->second;
}

Configuration Configuration::GetSection(std::string_view section) const {
  // The delimiter is part of the prefix, so "Server" matches "Server:Port" but neither "Server"
  // itself nor "ServerName".
  const std::string prefix = std::string(section) + std::string(kKeyDelimiter);
  Settings out;
  for (auto it = settings_->lower_bound(prefix); it != settings_->end(); ++it) {
    if (!StartsWithNoCase(it->first, prefix)) break;
    // Null values are carried over too, so a key hidden in the whole stays hidden in its section.
    out.emplace(it->first.substr(prefix.size()), it->second);
  }
  return Configuration(std::move(out));
}

std::vector<std::string> Configuration::ChildKeys(std::string_view section) const {
  std::string prefix;
  if (!section.empty()) prefix = std::string(section) + std::string(kKeyDelimiter);
  std::vector<std::string> children;
  for (auto it = settings_->lower_bound(prefix); it != settings_->end(); ++it) {
    if (!StartsWithNoCase(it->first, prefix)) break;
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    // Without a further delimiter find gives npos and the whole rest is kept: below "Server", both
    // "Tls:Cert" and "Tls" yield "Tls".
    rest = rest.substr(0, rest.find(kKeyDelimiter));
    if (children.empty() || !KeyEquals(children.back(), rest)) children.emplace_back(rest);
  }
  return children;
}

const Settings& Configuration::All() const { return *settings_; }

}  // namespace platform::config

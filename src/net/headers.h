// HTTP header fields: names compared without regard to case, several values per name, kept in the
// order they were added.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ludra::net {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends one more value of name.
  void add(std::string_view name, std::string_view value);
  // Replaces every value of name with this one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // The first value of name, "" when there is none.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace ludra::net

#pragma once
// The function a log line names. A lambda's own name is "operator()", which
// tells the reader nothing: its lines name the function the lambda is
// written in (".prConfigMd5Handle"), taken from the compiler's full
// signature at compile time.
#include <string_view>

namespace tarnvale::logging {

namespace detail {

// Drops trailing qualifiers of a member function (" const", "&&", ...).
constexpr std::string_view withoutQualifiers(std::string_view s) {
  constexpr std::string_view kQualifiers[] = {" const", " volatile", " &&", " &", "&&", "&", " noexcept"};
  for (bool again = true; again;) {
    again = false;
    for (const auto q : kQualifiers) {
      if (s.ends_with(q)) {
        s.remove_suffix(q.size());
        again = true;
      }
    }
  }
  return s;
}

// Drops one balanced group that ends `s`, opened by `open` and closed by
// `close` ("f(int, g(x))" -> "f"). Returns empty when unbalanced.
constexpr std::string_view withoutTrailingGroup(std::string_view s, char open, char close) {
  if (!s.ends_with(close)) return s;
  int depth = 0;
  for (auto i = s.size(); i > 0; --i) {
    const char c = s[i - 1];
    if (c == close) ++depth;
    if (c == open && --depth == 0) return s.substr(0, i - 1);
  }
  return {};
}

}  // namespace detail

// `func` is the caller's __func__ and `pretty` its __PRETTY_FUNCTION__.
// Outside a lambda this is `func`; inside one, the name of the innermost
// named function that encloses the lambda, or `func` when there is none (a
// lambda at namespace scope).
constexpr std::string_view enclosingFunction(std::string_view func, std::string_view pretty) {
  if (func != "operator()") return func;
  const auto lambda = pretty.find("::<lambda");
  if (lambda == std::string_view::npos) return func;  // a named class's operator()
  std::string_view owner = detail::withoutQualifiers(pretty.substr(0, lambda));
  if (!owner.ends_with(')')) return func;                 // a lambda at namespace or class scope
  owner = detail::withoutTrailingGroup(owner, '(', ')');  // the parameter list
  owner = detail::withoutTrailingGroup(owner, '<', '>');  // template arguments
  const auto scope = owner.rfind("::");
  if (scope != std::string_view::npos) owner.remove_prefix(scope + 2);
  const auto space = owner.rfind(' ');  // a return type, if the compiler shows one
  if (space != std::string_view::npos) owner.remove_prefix(space + 1);
  return owner.empty() ? func : owner;
}

// A place in the code that an entry may name instead of the function that
// writes it: a helper called by a handler logs as that handler.
struct CallSite {
  std::string_view file;
  int line = 0;
  std::string_view function;

  // The caller's place (the builtins the standard's source_location uses).
  static constexpr CallSite here(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                 const char* function = __builtin_FUNCTION()) {
    return {file, line, function};
  }
};

}  // namespace tarnvale::logging

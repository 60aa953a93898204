// Typed page functions: turns an ordinary C++ function, e.g.
//   std::string install(std::string folder, bool desktop)
// into a webview::Binding that checks the number of arguments and decodes
// each JSON argument into its parameter type the way Go's encoding/json
// does, and encodes the result.
//
//   webview::Bind(host, "install", [&](std::string folder, bool desktop) {...});
//
// Parameter types: std::string, bool, int, int64_t, double, nlohmann::json,
// std::map<std::string, int64_t>; any other type with a nlohmann from_json is
// decoded by nlohmann. Results: void (null), a value T (T as JSON),
// common::Result<T> (value, or the error's text as the rejection) and
// common::Status (null, or the error's text).
//
// Decoding rules (as encoding/json): null leaves a parameter at its zero
// value; a number for an integer must be an integer literal within range; a
// value of another JSON kind is refused. Refusals reject the call with
// "json: cannot unmarshal <kind> into Go value of type <type>", e.g.
// "json: cannot unmarshal number 1.5 into Go value of type int"; a call whose
// argument count differs is rejected with "function arguments mismatch".
//
// Threads: the wrapped function runs where the host runs bindings, the window
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "webview/webview.h"

namespace webview {

inline constexpr char kArgumentsMismatch[] = "function arguments mismatch";

namespace bind_internal {

// The JSON kind as encoding/json names it in its errors.
inline std::string KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

inline std::string Refusal(const std::string& what, const std::string& type) {
  return "json: cannot unmarshal " + what + " into Go value of type " + type;
}

// Decodes a signed integer in [lo, hi]. Returns the error text or nullopt.
inline std::optional<std::string> DecodeInteger(const nlohmann::json& v, int64_t lo, int64_t hi,
                                                const char* type, int64_t* out) {
  if (v.is_null()) {
    *out = 0;
    return std::nullopt;
  }
  if (!v.is_number()) return Refusal(KindOf(v), type);
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return Refusal("number " + v.dump(), type);
    *out = static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return Refusal("number " + v.dump(), type);
    *out = i;
    return std::nullopt;
  }
  // A fraction or an exponent form: not an integer literal.
  return Refusal("number " + v.dump(), type);
}

template <class T>
struct Decoder {
  // Types without a rule of their own go through nlohmann's from_json.
  static std::optional<std::string> Decode(const nlohmann::json& v, T* out) {
    try {
      *out = v.get<T>();
      return std::nullopt;
    } catch (const nlohmann::json::exception& e) {
      return std::string("json: ") + e.what();
    }
  }
};

template <>
struct Decoder<std::string> {
  static std::optional<std::string> Decode(const nlohmann::json& v, std::string* out) {
    if (v.is_null()) {
      out->clear();
      return std::nullopt;
    }
    if (!v.is_string()) return Refusal(KindOf(v), "string");
    *out = v.get<std::string>();
    return std::nullopt;
  }
};

template <>
struct Decoder<bool> {
  static std::optional<std::string> Decode(const nlohmann::json& v, bool* out) {
    if (v.is_null()) {
      *out = false;
      return std::nullopt;
    }
    if (!v.is_boolean()) return Refusal(KindOf(v), "bool");
    *out = v.get<bool>();
    return std::nullopt;
  }
};

template <>
struct Decoder<int64_t> {
  static std::optional<std::string> Decode(const nlohmann::json& v, int64_t* out) {
    return DecodeInteger(v, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), "int64", out);
  }
};

template <>
struct Decoder<int> {
  static std::optional<std::string> Decode(const nlohmann::json& v, int* out) {
    int64_t wide = 0;
    auto err = DecodeInteger(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                             "int", &wide);
    if (!err) *out = static_cast<int>(wide);
    return err;
  }
};

template <>
struct Decoder<double> {
  static std::optional<std::string> Decode(const nlohmann::json& v, double* out) {
    if (v.is_null()) {
      *out = 0;
      return std::nullopt;
    }
    if (!v.is_number()) return Refusal(KindOf(v), "float64");
    *out = v.get<double>();
    return std::nullopt;
  }
};

template <>
struct Decoder<nlohmann::json> {
  static std::optional<std::string> Decode(const nlohmann::json& v, nlohmann::json* out) {
    *out = v;
    return std::nullopt;
  }
};

template <>
struct Decoder<std::map<std::string, int64_t>> {
  static std::optional<std::string> Decode(const nlohmann::json& v,
                                           std::map<std::string, int64_t>* out) {
    out->clear();
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) return Refusal(KindOf(v), "map[string]int64");
    for (auto it = v.begin(); it != v.end(); ++it) {
      int64_t n = 0;
      if (auto err = Decoder<int64_t>::Decode(it.value(), &n)) return err;
      (*out)[it.key()] = n;
    }
    return std::nullopt;
  }
};

// The call signature of a function, a function pointer, or a lambda or other
// object with one operator().
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R(A...)> {
  using Return = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct Signature<R (*)(A...)> : Signature<R(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R(A...)> {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, common::Error>> : std::true_type {};

template <class Tuple, size_t... I>
std::optional<std::string> DecodeAll(const nlohmann::json& args, Tuple* out,
                                     std::index_sequence<I...>) {
  (void)args;
  (void)out;
  std::optional<std::string> err;
  // Left to right; the first refusal stops the rest.
  ((err ? void()
        : void(err = Decoder<std::tuple_element_t<I, Tuple>>::Decode(args[I], &std::get<I>(*out)))),
   ...);
  return err;
}

template <class R, class F, class Tuple>
common::Result<nlohmann::json> Invoke(F& fn, Tuple& args) {
  if constexpr (std::is_void_v<R>) {
    std::apply(fn, std::move(args));
    return nlohmann::json(nullptr);
  } else if constexpr (IsResult<R>::value) {
    R r = std::apply(fn, std::move(args));
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename R::value_type>) {
      return nlohmann::json(nullptr);
    } else {
      return nlohmann::json(std::move(*r));
    }
  } else {
    return nlohmann::json(std::apply(fn, std::move(args)));
  }
}

}  // namespace bind_internal

// Wraps `fn` into a Binding with argument checks and decoding.
template <class F>
Binding Typed(F fn) {
  using Sig = bind_internal::Signature<std::decay_t<F>>;
  using Args = typename Sig::Args;
  using R = typename Sig::Return;
  return [fn =
              std::move(fn)](const nlohmann::json& args) mutable -> common::Result<nlohmann::json> {
    constexpr size_t kCount = std::tuple_size_v<Args>;
    if (!args.is_array() || args.size() != kCount) return common::Fail(kArgumentsMismatch);
    Args decoded{};
    if (auto err = bind_internal::DecodeAll(args, &decoded, std::make_index_sequence<kCount>{})) {
      return common::Fail(*err);
    }
    return bind_internal::Invoke<R>(fn, decoded);
  };
}

// Binds `fn` under `name` with the checks of Typed. Fails as Host::Bind does.
template <class F>
common::Status Bind(Host& host, const std::string& name, F fn) {
  return host.Bind(name, Typed(std::move(fn)));
}

}  // namespace webview

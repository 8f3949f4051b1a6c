// An operation handed in as a value (the platform's selector together with
// the receiver's implementation of it): its name, the form the run time would
// describe, and the call.
//
// The form is taken from the callable's C++ type: the result and argument
// types as the platform's type codes ("v" nothing, "@" an object: a text or a
// property list, "i" int, "B" bool, "?" anything else), with the two implicit
// arguments (receiver "@" and selector ":") counted first. A selector made
// with named() alone has no implementation and so no form; one made from an
// empty callable has a form but does not respond.
#pragma once

#include <plist/plist.h>

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

class Selector {
public:
    Selector() = default;

    static Selector named(std::string name) {
        Selector s;
        s.name_ = std::move(name);
        return s;
    }

    template <class R, class... Args>
    static Selector make(std::string name, std::function<R(Args...)> call) {
        Selector s = named(std::move(name));
        s.hasForm_ = true;
        s.returnType_ = typeCode<R>();
        s.argumentTypes_ = {"@", ":", typeCode<Args>()...};
        s.responds_ = static_cast<bool>(call);
        if constexpr (sizeof...(Args) == 1) {
            using A = std::decay_t<std::tuple_element_t<0, std::tuple<Args...>>>;
            if constexpr (std::is_same_v<A, std::string>) {
                if (call) s.withText_ = [call](const std::string& text) { call(text); };
            } else if constexpr (std::is_same_v<A, plist_t>) {
                if (call)
                    s.withText_ = [call](const std::string& text) {
                        plist_t node = plist_new_string(text.c_str());
                        call(node);
                        plist_free(node);
                    };
            }
        }
        return s;
    }
    // From any lambda or function pointer.
    template <class F>
    static Selector make(std::string name, F f) {
        return make(std::move(name), std::function(std::move(f)));
    }

    const std::string& name() const { return name_; }
    // Whether the receiver describes the operation at all.
    bool hasForm() const { return hasForm_; }
    const std::string& methodReturnType() const { return returnType_; }
    size_t numberOfArguments() const { return argumentTypes_.size(); }
    std::string argumentTypeAtIndex(size_t index) const {
        return index < argumentTypes_.size() ? argumentTypes_[index] : std::string();
    }
    // The receiver's respondsToSelector: answer.
    bool responds() const { return responds_; }

    // Sends the operation with one text argument (as a string node for an
    // operation that takes a property list); false (nothing called) when the
    // operation does not take exactly one such object.
    bool performWithText(const std::string& text) const {
        if (!withText_) return false;
        withText_(text);
        return true;
    }

private:
    template <class T>
    static std::string typeCode() {
        using D = std::decay_t<T>;
        if constexpr (std::is_void_v<D>) return "v";
        else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, plist_t>) return "@";
        else if constexpr (std::is_same_v<D, bool>) return "B";
        else if constexpr (std::is_same_v<D, int>) return "i";
        else return "?";
    }

    std::string name_;
    bool hasForm_ = false;
    bool responds_ = false;
    std::string returnType_;
    std::vector<std::string> argumentTypes_;
    std::function<void(const std::string&)> withText_;
};

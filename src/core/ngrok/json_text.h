#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <QString>

namespace marlune::ngrok_detail {

// A JSON document parsed from text; nullopt when the text is not JSON. Never throws.
inline std::optional<nlohmann::json> parseJson(const QString& text) {
    nlohmann::json value = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// The text form of a value: a string as it is, anything else as its compact JSON text.
inline QString textForm(const nlohmann::json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A member of an object in text form; absent and null read as the empty text.
inline QString memberText(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return QString();
    }
    return textForm(*it);
}

} // namespace marlune::ngrok_detail

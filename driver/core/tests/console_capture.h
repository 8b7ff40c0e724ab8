// Collects the module's console lines for a test.
#pragma once

#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "driver/platform/gf_console.h"

class ConsoleCapture {
public:
    ConsoleCapture() { gf_console_set_sink(&ConsoleCapture::Sink, this); }
    ~ConsoleCapture() { gf_console_set_sink(nullptr, nullptr); }

    // Lines without their newline; source line numbers in "fn:NN " replaced by "fn:N ".
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::string> out;
        std::string all = text_;
        size_t pos = 0;
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            std::string line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            out.push_back(Normalise(line));
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
        return out;
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> g(mu_);
        return text_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        text_.clear();
    }

private:
    // "fn:123 rest" -> "fn:N rest": source lines are not significant.
    static std::string Normalise(const std::string& line)
    {
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return line;
        for (size_t i = 0; i < colon; i++)
            if (!(std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_'))
                return line;
        size_t end = colon + 1;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
            end++;
        if (end == colon + 1 || end >= line.size() || line[end] != ' ')
            return line;
        return line.substr(0, colon + 1) + "N" + line.substr(end);
    }

    static void Sink(int, const char* text, void* ctx)
    {
        auto* self = static_cast<ConsoleCapture*>(ctx);
        std::lock_guard<std::mutex> g(self->mu_);
        self->text_ += text;
    }

    std::mutex mu_;
    std::string text_;
};

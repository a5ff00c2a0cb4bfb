#pragma once
// The text of whole, non-streamed upstream answers.
#include <string>
#include <string_view>

namespace marlin {

// Text of a whole, non-streamed answer (a server that ignored the request
// for a stream). Throws UpstreamError when the answer reports an error
// (reported) or holds no text (malformed, naming the kind of body).
std::string openai_document_text(std::string_view body);
std::string gemini_document_text(std::string_view body);

// Markup for an images API answer ({data:[{url}|{b64_json}]}); throws
// UpstreamError when the answer reports an error or holds no usable image.
std::string image_markup_from_answer(std::string_view answer);

}  // namespace marlin

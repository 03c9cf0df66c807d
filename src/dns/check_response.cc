/*
 * Decides whether a DNS response belongs to a request by comparing header fields and the first
 * question, with names matched by equalASCIIName.
 */
#include "dns/check_response.h"

namespace korvel::dns {

bool equalASCIIName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bytes outside A-Z compare exactly, and no locale is involved as it would be with std::tolower.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error checkResponse(uint16_t request_id, const Question& request, const Header& response,
                    const std::vector<Question>& response_questions) {
  if (!response.Response) return Error::New("response bit not set");
  if (response.ID != request_id) {
    return Errorf("message id does not match. Expected {}, got {}", request_id, response.ID);
  }
  if (response_questions.empty()) return Error::New("response had no questions");
  // front() needs the empty check above; further questions are not looked at.
  const Question& first = response_questions.front();
  if (first.Type != request.Type || first.Class != request.Class ||
      !equalASCIIName(first.Name, request.Name)) {
    return Error::New("response question doesn't match request");
  }
  return Error();
}

}  // namespace korvel::dns

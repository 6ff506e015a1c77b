#include "engine/connectors/services/huggingface/source.h"

#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/base/text.h"
#include "engine/connectors/remote/object_store/glob.h"
#include "engine/connectors/remote/object_store/layer.h"
#include "engine/connectors/services/huggingface/sink.h"
#include "engine/context/http/capped_answer.h"
#include "engine/context/service_endpoint.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A listing longer than this many pages is refused rather than read without end.
constexpr int kMaxTreePages = 1000;

struct DatasetFile {
  std::string repo;      // "owner/name"
  std::string revision;  // "main" when the address names none
  std::string path;      // the file path or pattern in the repository
  std::string root;      // "hf://datasets/{repo}" or "...@{revision}", as messages show it
};

DatasetFile parse_address(std::string_view url) {
  DatasetFile out;
  std::string_view rest = url;
  if (rest.starts_with("hf://")) rest.remove_prefix(5);
  if (rest.starts_with("datasets/")) rest.remove_prefix(9);
  std::size_t cut = rest.find('/');
  if (cut != std::string_view::npos) cut = rest.find('/', cut + 1);
  std::string_view repo = rest.substr(0, cut);
  out.path = cut == std::string_view::npos ? std::string() : std::string(rest.substr(cut + 1));
  out.root = fmt::format("hf://datasets/{}", repo);
  if (const std::size_t at = repo.find('@'); at != std::string_view::npos) {
    out.revision = std::string(repo.substr(at + 1));
    repo = repo.substr(0, at);
  }
  out.repo = std::string(repo);
  if (out.revision.empty()) out.revision = "main";
  return out;
}

std::string encoded_path(std::string_view path) {
  std::string out;
  while (true) {
    const std::size_t slash = path.find('/');
    out += percent_encode_path_segment(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

std::string token_of(const ObjectLayerSettings& s) {
  for (const auto& [name, value] : s.access.headers)
    if (iequals_ascii(name, "Authorization") && value.starts_with("Bearer ")) return value.substr(7);
  return {};
}

// The URL the Link header's rel="next" names, if any.
std::optional<std::string> next_page(const HttpResponse& answer) {
  auto link = answer.header("link");
  if (!link) return std::nullopt;
  std::string_view text = *link;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view part = trim_view(text.substr(0, comma));
    if (part.find("rel=\"next\"") != std::string_view::npos) {
      const std::size_t open = part.find('<');
      const std::size_t close = part.find('>');
      if (open != std::string_view::npos && close != std::string_view::npos && close > open)
        return std::string(part.substr(open + 1, close - open - 1));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

struct Listed {
  std::string path;
  std::optional<std::uint64_t> size;
};

Result<std::vector<Listed>> list_matches(const ObjectLayerSettings& s, const DatasetFile& file, const std::string& hub,
                                         const std::string& shown_address) {
  std::string_view fixed = object_glob_prefix(file.path);
  fixed = fixed.substr(0, fixed.rfind('/') == std::string_view::npos ? 0 : fixed.rfind('/'));
  std::string url = fmt::format("{}/api/datasets/{}/tree/{}{}{}?recursive=true", hub, encoded_path(file.repo),
                                percent_encode_path_segment(file.revision), fixed.empty() ? "" : "/",
                                encoded_path(fixed));
  const std::string token = token_of(s);
  std::vector<Listed> out;
  for (int page = 0; page < kMaxTreePages; ++page) {
    HttpRequest request;
    request.url = url;
    request.headers = s.access.headers;
    CappedAnswer answer = send_with_body_cap(http_agent(), request, kHubMaxAnswerBytes);
    if (answer.stopped()) return cancelled_error();
    auto hidden = [&](std::string text) {
      if (!token.empty())
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token)) text.replace(at, token.size(), "***");
      return text;
    };
    if (!answer.outcome)
      return query_error(hidden(fmt::format("listing {}: {}", shown_address,
                                            answer.transport_text(kHubMaxAnswerBytes))));
    if (answer.outcome->status < 200 || answer.outcome->status > 299)
      return query_error(hidden(fmt::format("listing {}: HTTP {}", shown_address, answer.outcome->status)));
    auto parsed = parse_json_text(answer.outcome->body);
    if (!parsed || !parsed->is_array())
      return query_error(fmt::format("the Hub's file listing is not JSON: {}",
                                     parsed ? std::string("not an array") : parsed.error()));
    for (const Json& entry : *parsed) {
      if (!entry.is_object() || entry.value("type", std::string()) != "file") continue;
      auto path = entry.find("path");
      if (path == entry.end() || !path->is_string()) continue;
      if (!object_glob_match(file.path, path->get_ref<const std::string&>())) continue;
      Listed listed{path->get<std::string>(), std::nullopt};
      if (auto size = entry.find("size"); size != entry.end() && size->is_number_unsigned())
        listed.size = size->get<std::uint64_t>();
      out.push_back(std::move(listed));
      if (out.size() > kMaxLayerObjects)
        return query_error(fmt::format("{} matches more than {} files", shown_address, kMaxLayerObjects));
    }
    std::optional<std::string> next = next_page(*answer.outcome);
    if (!next) return out;
    url = std::move(*next);
  }
  return query_error(fmt::format("the Hub's file listing of {} runs past {} pages", file.repo,
                                 kMaxTreePages));
}

}  // namespace

Result<std::string> run_huggingface_source(const NativeCall& call) {
  const ObjectLayerSettings s = object_layer_settings(call.settings.get());
  const DatasetFile file = parse_address(s.url);
  if (file.repo.find('/') == std::string::npos || file.path.empty())
    return query_error(fmt::format("{} names no file", s.url));
  TRY_ASSIGN(const std::string hub, hub_base_url());
  TRY_ASSIGN(const fs::path folder, fresh_layer_folder(call, s));

  std::vector<Listed> wanted;
  if (object_key_has_glob(file.path)) {
    TRY_ASSIGN(wanted, list_matches(s, file, hub, s.url));
    if (wanted.empty())
      return query_error(fmt::format("No files found that match the pattern \"{}\"", s.url));
  } else {
    wanted.push_back({file.path, std::nullopt});
  }
  std::uint64_t bytes = 0;
  for (const Listed& one : wanted) {
    if (call.ctx.cancelled()) return cancelled_error();
    const std::string shown = fmt::format("{}/{}", file.root, one.path);
    TRY_ASSIGN(const fs::path local, layer_file_path(s, folder, one.path, shown));
    const std::string url = fmt::format("{}/datasets/{}/resolve/{}/{}", hub, encoded_path(file.repo),
                                        percent_encode_path_segment(file.revision), encoded_path(one.path));
    BodySender get = http_get_sender(url, s.access.headers, true, shown, token_of(s));
    TRY_ASSIGN(const std::uint64_t got, fetch_body_to_file(s, get, local, shown, one.size, call.ctx.cancel.get()));
    bytes += got;
  }
  TRY(run_layer_sql(call, s, folder, file.root));
  return fmt::format("huggingface: read {} from {}", fetched_summary(wanted.size(), bytes), s.url);
}

}  // namespace sorbel

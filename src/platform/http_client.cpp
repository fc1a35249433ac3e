#include "platform/http_client.h"

#include "util/log.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorvik {
namespace {

auto logger() {
  static auto l = get_logger("http_client");
  return l;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// RFC 9110 token characters (header names, methods).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

HttpError refused(std::string message) {
  return HttpError{HttpErrorKind::InvalidRequest, std::move(message), std::nullopt};
}

// One easy handle per blocking thread: reusing it keeps its connections, DNS entries and
// TLS sessions alive between requests on that thread.
struct ThreadHandle {
  CURL* easy = nullptr;
  ThreadHandle() : easy(curl_easy_init()) {}
  ~ThreadHandle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Source of one multipart part: bytes in memory or an open file.
struct PartSource {
  std::string_view data;
  size_t offset = 0;
  std::unique_ptr<std::FILE, FileCloser> file;
  int read_errno = 0;

  static size_t read(char* buf, size_t size, size_t n, void* arg) {
    auto* self = static_cast<PartSource*>(arg);
    size_t want = size * n;
    if (self->file) {
      size_t got = std::fread(buf, 1, want, self->file.get());
      if (got < want && std::ferror(self->file.get())) {
        self->read_errno = errno ? errno : EIO;
        return CURL_READFUNC_ABORT;
      }
      return got;
    }
    size_t left = self->data.size() - self->offset;
    size_t take = want < left ? want : left;
    std::memcpy(buf, self->data.data() + self->offset, take);
    self->offset += take;
    return take;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<PartSource*>(arg);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (self->file) {
      return fseeko(self->file.get(), static_cast<off_t>(offset), SEEK_SET) == 0 ? CURL_SEEKFUNC_OK
                                                                                 : CURL_SEEKFUNC_FAIL;
    }
    if (offset < 0 || static_cast<size_t>(offset) > self->data.size()) return CURL_SEEKFUNC_FAIL;
    self->offset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  long current_status = 0;
  bool final_headers_done = false;
  bool declined = false;
  bool too_large = false;

  static size_t on_header(char* data, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line: 1xx interim replies come before the final one.
      t->response.headers.clear();
      auto sp = line.find(' ');
      long status = 0;
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          status = status * 10 + (line[i] - '0');
        }
      }
      t->current_status = status;
      return len;
    }
    if (line.empty()) {
      if (t->current_status >= 200) {
        t->final_headers_done = true;
        t->response.status = t->current_status;
        if (t->request->want_body && !t->request->want_body(t->current_status)) {
          t->declined = true;
          return 0;  // stops the transfer: the body is not wanted
        }
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    size_t len = size * n;
    size_t max = t->request->max_response_bytes;
    if (max != 0 && t->response.body.size() + len > max) {
      t->too_large = true;
      return 0;
    }
    t->response.body.append(data, len);
    return len;
  }
};

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::InvalidRequest;
    default:
      return HttpErrorKind::Transport;
  }
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return v;
  return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

bool http_client_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

HttpResult http_request(const HttpRequest& request) {
  if (!http_client_init()) return HttpError{HttpErrorKind::Transport, "HTTP client could not be initialised", {}};

  // Parse the URL ourselves so the scheme can be checked before anything is sent; the
  // same parsed handle is then given to the transfer.
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return HttpError{HttpErrorKind::Transport, "out of memory", {}};
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK)
    return refused(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  {
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
      return refused("invalid URL: no scheme");
    std::string s(scheme);
    curl_free(scheme);
    if (s != "http" && s != "https") return refused(fmt::format("URL scheme {} is not allowed (only http and https)", s));
  }
  if (!is_token(request.method)) return refused("invalid HTTP method");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  bool has_content_type = false, has_expect = false;
  for (auto& [name, value] : request.headers) {
    if (!is_token(name)) return refused(fmt::format("invalid header name {:?}", name));
    if (!is_valid_header_value(value)) return refused(fmt::format("invalid value for header {}", name));
    if (ascii_iequal(name, "Content-Type")) has_content_type = true;
    if (ascii_iequal(name, "Expect")) has_expect = true;
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return HttpError{HttpErrorKind::Transport, "out of memory", {}};
  }
  // No "Expect: 100-continue" round trip before large bodies.
  if (!has_expect) append("Expect:");
  bool has_body = !request.parts.empty() || !request.body.empty();
  // A request without a body carries no content type (libcurl would add a form type to POST).
  if (!has_body && !has_content_type) append("Content-Type:");

  static thread_local ThreadHandle handle;
  CURL* easy = handle.easy;
  if (!easy) return HttpError{HttpErrorKind::Transport, "HTTP client could not be initialised", {}};
  curl_easy_reset(easy);

  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.request = &request;

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::vector<std::unique_ptr<PartSource>> sources;
  if (!request.parts.empty()) {
    mime.reset(curl_mime_init(easy));
    for (auto& p : request.parts) {
      auto src = std::make_unique<PartSource>();
      curl_off_t size = 0;
      if (p.file_path) {
        src->file.reset(std::fopen(p.file_path->c_str(), "rb"));
        struct stat st {};
        if (!src->file || fstat(fileno(src->file.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
          int err = src->file ? (S_ISDIR(st.st_mode) ? EISDIR : errno) : errno;
          return HttpError{HttpErrorKind::LocalFile, std::strerror(err), {}};
        }
        size = static_cast<curl_off_t>(st.st_size);
      } else {
        src->data = p.data;
        size = static_cast<curl_off_t>(p.data.size());
      }
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      curl_mime_data_cb(part, size, &PartSource::read, &PartSource::seek, nullptr, src.get());
      if (p.file_name) curl_mime_filename(part, p.file_name->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
      sources.push_back(std::move(src));
    }
  }

  curl_easy_setopt(easy, CURLOPT_CURLU, url.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  const std::string& m = request.method;
  if (mime) {
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
    if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (!request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    }
  } else if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (m == "POST" || !request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  CURLcode rc = curl_easy_perform(easy);
  // Detach everything this call owns before it goes out of scope.
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  if (rc == CURLE_OK || (t.declined && t.final_headers_done)) {
    if (t.declined) {
      t.response.body.clear();
      t.response.body_read = false;
    }
    if (t.response.status == 0) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      t.response.status = code;
    }
    logger()->debug("{} {} -> {}", request.method, request.url.substr(0, request.url.find('?')), t.response.status);
    return std::move(t.response);
  }

  HttpError err;
  err.kind = kind_of(rc);
  err.message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (t.final_headers_done) err.status = t.response.status;
  if (t.too_large) {
    err.kind = HttpErrorKind::TooLarge;
    err.message = fmt::format("response body exceeds {} bytes", request.max_response_bytes);
  }
  for (auto& s : sources) {
    if (s->read_errno) {
      err.kind = HttpErrorKind::LocalFile;
      err.message = std::strerror(s->read_errno);
    }
  }
  logger()->debug("{} {} failed: {}", request.method, request.url.substr(0, request.url.find('?')), err.message);
  return err;
}

}  // namespace quorvik

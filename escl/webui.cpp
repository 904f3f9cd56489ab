/*
 * Serves the browser page and the /api/ calls behind it. Requests enter through handle(): page()
 * finds or makes the browser's session and fills the HTML template with its token, and
 * checkedApi() lets a call act only on the session that its cookie and token match. startScan()
 * begins a printer job, whose thread in collect() files the finished page in the session;
 * recognizeAll() then adds text where asked, and sweep() drops old sessions. Sessions, scans,
 * refusals and the recognition queue are shared under m_mutex, which is let go while a job starts,
 * a page is awaited or text is recognized.
 */
#include "webui.h"

#include "document.h"
#include "encode.h"
#include "esclapi.h"
#ifdef PELORIN_HAVE_OCR
#include "searchable.h"
#endif
#include "log.h"
#include "server.h"
#include "webfiles.h"


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace escl {

const char kIconPath[] = "/icon-128.png";
const char *const kPageHeaders[] = {"cookie",         "origin",          "accept-language", "sec-fetch-site",
                                    "sec-fetch-mode", "x-pelorin-token", nullptr};

namespace {

using Clock = std::chrono::steady_clock;

// Bounds, so that browsers cannot fill the disk or the memory.
const size_t kMaxSessions = 64;
// Of them for one client (a user of this machine, a host of the network).
const size_t kMaxSessionsPerClient = 8;
// Tested when a scan starts and again when its page arrives.
const size_t kMaxPages = 100;

// What is not named falls under default-src 'none', so a new kind of content, such as a font,
// needs its own entry. blob: admits pictures that the page's script builds from fetched data.
const char kCsp[] = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
                    "connect-src 'self'; manifest-src 'self'; worker-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                    "base-uri 'none'";

// Gives two digits for each byte, so randomHex(16) is 32 characters long. getrandom() may hand
// over fewer bytes than asked, hence the loop; when it fails this throws and returns nothing.
std::string randomHex(size_t bytes)
{
    std::vector<unsigned char> b(bytes);
    size_t got = 0;
    while (got < bytes) {
        const ssize_t n = getrandom(b.data() + got, bytes - got, 0);
        if (n <= 0)
            throw std::runtime_error("no random numbers");
        got += size_t(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Compares secrets in a time that does not tell how much of them matched.
bool sameSecret(const std::string &a, const std::string &b)
{
    // An empty secret matches nothing, not even another empty one, so a request without the token
    // header fails.
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower((unsigned char)c));
    return s;
}

std::string header(const Request &r, const char *name)
{
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

// Gives the value of the first cookie whose whole name is equal: asked for "pelorin", it passes
// over "pelorin-lang". In "a=1; b=2" the second round reads " b=2", so leading blanks are cut
// before the names are compared. Empty when there is no such cookie.
std::string cookie(const Request &r, const std::string &name)
{
    const std::string all = header(r, "cookie");
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(';', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string pair = all.substr(pos, end - pos);
        pair.erase(0, pair.find_first_not_of(' '));
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size())
            return pair.substr(eq + 1);
        pos = end + 1;
    }
    return std::string();
}

std::string htmlEscape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

const char *typeOf(const std::string &path)
{
    const auto ends = [&](const char *tail) {
        const size_t n = std::strlen(tail);
        return path.size() >= n && path.compare(path.size() - n, n, tail) == 0;
    };
    if (ends(".js"))
        return "text/javascript; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".json"))
        return "application/json; charset=utf-8";
    if (ends(".webmanifest"))
        return "application/manifest+json; charset=utf-8";
    if (ends(".png"))
        return "image/png";
    return "text/html; charset=utf-8";
}

// Headers of every answer of the page: it runs only its own files, is
// framed by no one and is read by no other site.
void secure(Answer &a, bool shared = false)
{
    a.headers.emplace_back("Content-Security-Policy", kCsp);
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("X-Frame-Options", "DENY");
    a.headers.emplace_back("Referrer-Policy", "no-referrer");
    a.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
    if (!shared)
        a.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
}

Answer json(int status, const std::string &body)
{
    Answer a;
    a.status = status;
    a.contentType = "application/json; charset=utf-8";
    a.body = body;
    secure(a);
    return a;
}

// A refusal the page shows in words: the key of a text.
Answer failure(int status, const char *key)
{
    // The key is not escaped: callers pass plain words such as "err-gone", which gives
    // {"error":"err-gone"}.
    return json(status, std::string("{\"error\":\"") + key + "\"}");
}

std::string printerId(const Printer &p)
{
    return p.setup().basePath.substr(1);
}

// Covers codes up to 0xFFFF in one to three bytes, which is all that four hex digits can name.
// 0x4E2D becomes E4 B8 AD, from its top 4, middle 6 and low 6 bits. The caller turns halves of
// surrogate pairs away first.
void appendUtf8(std::string &out, unsigned code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

} // namespace

// Reads one flat object into text: {"dpi":300,"mode":"color"} gives "300" and "color". Nested
// objects and arrays fail, as does anything but blanks after the closing brace. Bare values are
// collected by their characters and not checked as numbers, so whoever uses them must do that. A
// key given twice keeps its last value, and on false out may hold the pairs read so far.
bool parseFlatJson(const std::string &text, std::map<std::string, std::string> &out)
{
    size_t i = 0;
    const auto space = [&] {
        // strchr() also finds the 0 that ends its list, so a 0 byte in the text has to be excluded
        // separately.
        while (i < text.size() && std::strchr(" \t\r\n", text[i]) && text[i])
            ++i;
    };
    const auto string = [&](std::string &s) {
        if (i >= text.size() || text[i] != '"')
            return false;
        ++i;
        s.clear();
        while (i < text.size() && text[i] != '"') {
            char c = text[i++];
            if ((unsigned char)c < 0x20)
                return false;
            if (c != '\\') {
                s += c;
                continue;
            }
            if (i >= text.size())
                return false;
            c = text[i++];
            switch (c) {
            case '"': case '\\': case '/': s += c; break;
            case 'n': s += '\n'; break;
            case 't': s += '\t'; break;
            case 'r': s += '\r'; break;
            case 'b': s += '\b'; break;
            case 'f': s += '\f'; break;
            case 'u': {
                if (i + 4 > text.size())
                    return false;
                const std::string hex = text.substr(i, 4);
                if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return false;
                const unsigned code = unsigned(std::strtoul(hex.c_str(), nullptr, 16));
                // Halves of surrogate pairs stand for nothing the page uses.
                if (code >= 0xD800 && code <= 0xDFFF)
                    return false;
                appendUtf8(s, code);
                i += 4;
                break;
            }
            default: return false;
            }
        }
        if (i >= text.size())
            return false;
        ++i;
        return true;
    };
    out.clear();
    space();
    if (i >= text.size() || text[i++] != '{')
        return false;
    space();
    if (i < text.size() && text[i] == '}') {
        ++i;
        space();
        return i == text.size();
    }
    for (;;) {
        std::string key, value;
        space();
        if (!string(key))
            return false;
        space();
        if (i >= text.size() || text[i++] != ':')
            return false;
        space();
        if (i < text.size() && text[i] == '"') {
            if (!string(value))
                return false;
        } else {
            const size_t from = i;
            while (i < text.size() && std::strchr("+-.0123456789eEtruefalsn", text[i]) && text[i])
                ++i;
            value = text.substr(from, i - from);
            if (value.empty())
                return false;
        }
        out[key] = value;
        space();
        if (i >= text.size())
            return false;
        if (text[i] == ',') {
            ++i;
            continue;
        }
        if (text[i++] != '}')
            return false;
        space();
        return i == text.size();
    }
}

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        const unsigned char u = (unsigned char)c;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Picks the offered language with the highest q, which is 1 when not given.
// "de,zh-TW;q=0.8,en;q=0.5" gives zh-CN: de is not offered, zh sets bestQ to 0.8, and 0.5 is no
// higher. On a tie the one listed first wins, q=0 is never picked, and an empty header gives en.
std::string pickLanguage(const std::string &accept)
{
    std::string best = "en";
    double bestQ = 0;
    size_t pos = 0;
    while (pos <= accept.size()) {
        size_t end = accept.find(',', pos);
        if (end == std::string::npos)
            end = accept.size();
        std::string item = lower(accept.substr(pos, end - pos));
        pos = end + 1;
        double q = 1;
        const size_t semi = item.find(';');
        if (semi != std::string::npos) {
            const size_t qAt = item.find("q=", semi);
            if (qAt != std::string::npos)
                q = std::atof(item.c_str() + qAt + 2);
            item.erase(semi);
        }
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        const std::string primary = item.substr(0, item.find('-'));
        if ((primary == "zh" || primary == "en") && q > bestQ) {
            bestQ = q;
            best = primary == "zh" ? "zh-CN" : "en";
        }
    }
    return best;
}

// Kept by value in the session's list and copied out when work goes on without the lock; the text
// is shared and const, so a copy stays cheap. The file belongs to the list entry, and dropPage()
// removes both together.
struct WebUi::Page
{
    std::string id;
    std::string file;
    std::string mime;
    int width = 0, height = 0, dpi = 0;
    PageEdit edit;                    // turned and cut as its owner asked
    // A searchable page: its text, how the scan lies, and how far it is.
    std::shared_ptr<const ocr::PageText> text;
    ocr::Placement placement;
    std::string textState;            // "", "waiting", "done" or "failed"
    std::string textError;            // the key of the sentence that says why
    bool upright = true, straighten = true, cut = true; // what its recognition may do
};

// The fields from printer to cut are set before the thread starts and then stay as they are, so
// collect() reads them without the lock; state, error, canceled and finished change under m_mutex.
// The session and m_scans both hold the scan, the latter until its thread is joined, since
// destroying a joinable std::thread ends the program.
struct WebUi::Scan
{
    std::shared_ptr<Printer> printer;
    std::string printerId;
    std::string job;
    Owner owner;                      // the browser's, which the job belongs to
    Clock::time_point started = Clock::now();
    int dpi = 0;
    bool colour = false;
    bool searchable = false;          // its page gets a text layer
    bool upright = true, straighten = true, cut = true;
    std::string state = "scanning";   // then "done", "failed" or "canceled"
    std::string error;                // the key of the text that says why
    bool canceled = false;
    bool finished = false;            // its thread has nothing more to do
    std::thread thread;
};

// id is the value of the session cookie and the key in m_sessions; token goes into the page's HTML
// and has to come back in a header with API calls. sessionOf() renews seen, so a page that keeps
// asking for its state keeps its session.
struct WebUi::Session
{
    std::string id;
    std::string owner;                // the client that made it
    std::string token;
    Clock::time_point seen = Clock::now();
    std::vector<Page> pages;
    std::shared_ptr<Scan> scan;       // the last one
};

// Texts first, threads last: the threads use members that must be ready by then, and page() reads
// m_texts partly without the lock. Both languages get their entry here even when a file is broken,
// so later lookups of them add nothing to the map.
WebUi::WebUi(const Config &config) : m_config(config)
{
    for (const char *lang : {"en", "zh-CN"}) {
        const WebFile *f = webFile(std::string("/texts/") + lang + ".json");
        if (!f || !parseFlatJson(std::string(reinterpret_cast<const char *>(f->data), f->size), m_texts[lang]))
            logLine(std::string("the page's texts in ") + lang + " are broken");
    }
#ifdef PELORIN_HAVE_OCR
    m_ocr = true;
    m_recognizer = std::thread(&WebUi::recognizeAll, this);
#endif
    m_sweeper = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            m_wake.wait_for(lock, std::chrono::seconds(1));
            // sweep() takes m_mutex itself, and one thread may not lock a std::mutex twice.
            lock.unlock();
            sweep();
            lock.lock();
        }
    });
}

WebUi::~WebUi()
{
    stop();
}

// handle() uses what webFile() returns without a test, so it may be called only with paths
// accepted here.
bool WebUi::owns(const std::string &path)
{
    return path == "/" || path.compare(0, 5, "/api/") == 0 || webFile(path) != nullptr;
}

// The order matters. m_stopping and the notifications end the sweeper and the recognizer; then
// running jobs are canceled to end the wait in collect(), and the scan threads are joined. The
// lock is not held meanwhile, because those threads need it to finish. Pages and sessions are
// dropped last, when no thread can add to them. A second call, as from the destructor, returns
// early.
void WebUi::stop()
{
    std::vector<std::shared_ptr<Scan>> scans, running;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping && !m_sweeper.joinable())
            return;
        m_stopping = true;
        scans = m_scans;
        for (auto &s : scans)
            if (!s->finished) {
                s->canceled = true;
                running.push_back(s);
            }
    }
    m_wake.notify_all();
    m_recognized.notify_all();
    if (m_sweeper.joinable())
        m_sweeper.join();
    if (m_recognizer.joinable())
        m_recognizer.join();
    for (auto &s : running)
        s->printer->cancel(s->job, s->owner);
    for (auto &s : scans)
        if (s->thread.joinable())
            s->thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scans.clear();
    for (auto &kv : m_sessions)
        while (!kv.second->pages.empty())
            dropPage(*kv.second, 0);
    m_sessions.clear();
}

// Needs m_mutex held and a valid index. Later pages move down by one, so indexes found before the
// call no longer hold for them. An answer already sending the file goes on, as an open descriptor
// outlives the name.
void WebUi::dropPage(Session &s, size_t index)
{
    ::unlink(s.pages[index].file.c_str());
    s.pages.erase(s.pages.begin() + long(index));
}

// A session goes when it was last seen more than pageKeepSeconds ago and has no unfinished scan,
// even if it still holds pages. Refusal counts go two minutes after their last log line, well past
// the one minute that api() looks back. Finished scans are joined and let go.
void WebUi::sweep()
{
    std::vector<std::shared_ptr<Scan>> done;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = Clock::now();
    const auto keep = std::chrono::seconds(m_config.pageKeepSeconds);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        Session &s = *it->second;
        const bool busy = s.scan && !s.scan->finished;
        if (now - s.seen > keep && !busy) {
            if (!s.pages.empty())
                logLine("a browser's pages not downloaded in time, dropped: " + std::to_string(s.pages.size()));
            while (!s.pages.empty())
                dropPage(s, 0);
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_refusals.begin(); it != m_refusals.end();)
        it = now - it->second.logged > std::chrono::minutes(2) ? m_refusals.erase(it) : std::next(it);
    for (auto it = m_scans.begin(); it != m_scans.end();) {
        if ((*it)->finished) {
            // Its thread has returned from its work; joining does not wait.
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            it = m_scans.erase(it);
        } else {
            ++it;
        }
    }
}

// Needs m_mutex held. The port is part of the cookie's name because browsers send a host's cookies
// to all its ports, and two services on one host would otherwise overwrite each other's. Finding a
// session also counts as a sign of life for sweep().
std::shared_ptr<WebUi::Session> WebUi::sessionOf(const Request &r)
{
    const std::string id = cookie(r, "pelorin-" + std::to_string(m_config.port));
    const auto it = m_sessions.find(id);
    if (id.empty() || it == m_sessions.end())
        return nullptr;
    it->second->seen = Clock::now();
    return it->second;
}

Answer WebUi::handle(const Request &r, const std::vector<std::shared_ptr<Printer>> &printers)
{
    const bool read = r.method == "GET" || r.method == "HEAD";
    if (r.path.compare(0, 5, "/api/") == 0)
        return api(r, printers);
    Answer a;
    if (!read) {
        a.status = 405;
        a.contentType = "text/plain";
        a.body = "GET";
        return a;
    }
    if (r.path == "/")
        return page(r, printers);
    const WebFile *f = webFile(r.path);
    a.contentType = typeOf(r.path);
    a.body.assign(reinterpret_cast<const char *>(f->data), f->size);
    // The icons are for every client; the rest for the page alone.
    secure(a, r.path.compare(0, 6, "/icon-") == 0);
    return a;
}

Answer WebUi::page(const Request &r, const std::vector<std::shared_ptr<Printer>> &)
{
    Answer a;
    secure(a);
    const std::string cookieName = "pelorin-" + std::to_string(m_config.port);
    std::string lang;
    const std::string asked = r.headers.count("?lang") ? r.headers.at("?lang") : std::string();
    // A language asked for with ?lang wins and is kept in a cookie for 31536000 seconds, or 365
    // days; otherwise that cookie counts, then the browser's own list. Other values are passed
    // over, so lang is one of the two keys of m_texts and fits into cookie and HTML unescaped.
    if (asked == "en" || asked == "zh-CN") {
        lang = asked;
        a.headers.emplace_back("Set-Cookie", "pelorin-lang=" + lang + "; Path=/; SameSite=Strict; Max-Age=31536000");
    } else {
        lang = cookie(r, "pelorin-lang");
        if (lang != "en" && lang != "zh-CN")
            lang = pickLanguage(header(r, "accept-language"));
    }
    // Every session is taken by pages or a scan: said in the page's words.
    const auto crowded = [&](const std::string &language) {
        Answer busy;
        secure(busy);
        busy.status = 503;
        busy.retryAfter = 60;
        busy.contentType = "text/html; charset=utf-8";
        const auto &words = m_texts[language];
        const std::string text = words.count("err-crowded") ? words.at("err-crowded") : "err-crowded";
        busy.body = "<!DOCTYPE html><html lang=\"" + language + "\"><meta charset=\"utf-8\"><title>Pelorin</title><p>" +
                    htmlEscape(text) + "</p></html>";
        return busy;
    };
    std::string token;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<Session> s = sessionOf(r);
        if (!s) {
            // Only the browser's own way here makes a session: an address
            // typed or followed on this page. Another site's image or fetch
            // (which carries no cookie) makes none, and a link from another
            // site comes back through a reload of this very page.
            const std::string site = header(r, "sec-fetch-site"), mode = header(r, "sec-fetch-mode");
            if (!site.empty() && site != "same-origin" && site != "none") {
                if (mode != "navigate")
                    return failure(403, "err-forbidden");
                Answer again;
                secure(again);
                again.contentType = "text/html; charset=utf-8";
                again.body = "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0\">"
                             "<title>Pelorin</title>";
                return again;
            }
            if (!site.empty() && mode != "navigate")
                return failure(403, "err-forbidden");
            const std::string owner = ownerOf(r).key;
            // A session that holds pages or a scan is never pushed out: the
            // one of this client, then of anyone, seen longest ago of those
            // that hold nothing gives way, or the new one is refused.
            const auto idle = [](const Session &x) { return x.pages.empty() && !(x.scan && !x.scan->finished); };
            const auto oldestIdle = [&](bool sameClient) {
                auto oldest = m_sessions.end();
                for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
                    if ((!sameClient || it->second->owner == owner) && idle(*it->second) &&
                        (oldest == m_sessions.end() || it->second->seen < oldest->second->seen))
                        oldest = it;
                return oldest;
            };
            size_t mine = 0;
            for (const auto &kv : m_sessions)
                mine += kv.second->owner == owner;
            // This client's own limit comes first, then the limit for all. A client at 8 sessions
            // loses its oldest idle one; if there were 64 in all, that leaves 63, and the second
            // round has nothing to remove. Thus a client at its limit makes room from its own
            // sessions before anyone else's.
            for (const bool sameClient : {true, false}) {
                if (sameClient ? mine < kMaxSessionsPerClient : m_sessions.size() < kMaxSessions)
                    continue;
                const auto gone = oldestIdle(sameClient);
                if (gone == m_sessions.end())
                    return crowded(lang);
                mine -= gone->second->owner == owner;
                m_sessions.erase(gone);
            }
            s = std::make_shared<Session>();
            s->owner = owner;
            s->id = randomHex(16);
            s->token = randomHex(16);
            m_sessions[s->id] = s;
            // HttpOnly hides the id from scripts, and SameSite=Strict keeps the browser from
            // sending it with requests that other sites start. Without Max-Age the cookie lasts
            // until the browser ends its session.
            a.headers.emplace_back("Set-Cookie", cookieName + "=" + s->id + "; Path=/; HttpOnly; SameSite=Strict");
        }
        token = s->token;
    }
    const WebFile *f = webFile("/");
    const std::string tpl(reinterpret_cast<const char *>(f->data), f->size);
    const auto &texts = m_texts[lang];
    std::string html;
    size_t pos = 0;
    // Copies the template and replaces each {{key}}: "lang" and "token" by their values, others by
    // the escaped text of that name, or by the key itself when there is none. In "a{{lang}}b" open
    // is 1 and close is 7, so the key is the 4 characters from 3, and pos goes on at 9. An opening
    // pair of braces needs its closing pair.
    for (;;) {
        const size_t open = tpl.find("{{", pos);
        if (open == std::string::npos) {
            html += tpl.substr(pos);
            break;
        }
        const size_t close = tpl.find("}}", open);
        html += tpl.substr(pos, open - pos);
        const std::string key = tpl.substr(open + 2, close - open - 2);
        if (key == "lang")
            html += lang;
        else if (key == "token")
            html += token;
        else if (texts.count(key))
            html += htmlEscape(texts.at(key));
        else
            html += htmlEscape(key);
        pos = close + 2;
    }
    a.contentType = "text/html; charset=utf-8";
    a.body = html;
    return a;
}

Answer WebUi::api(const Request &r, const std::vector<std::shared_ptr<Printer>> &printers)
{
    Answer a = checkedApi(r, printers);
    if (a.status != 403 && a.status != 405)
        return a;
    // Requests of another site, or of a page from before a restart: told
    // once a minute for each address and kind of request, with a count.
    const std::string what = r.path.substr(5, r.path.find('/', 5) - 5);
    // The kind stops at the next slash, so "/api/page/1" and "/api/page/2" count together as
    // "page". Lengths are capped because the client chooses them.
    const std::string kind = escapeForLog(r.method.substr(0, 16)) + " /api/" + escapeForLog(what.substr(0, 32));
    const auto now = Clock::now();
    int more = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Refusals &seen = m_refusals[r.client + " " + kind];
        // A time never set marks a first refusal, which is logged at once. Those of the next
        // minute are only counted, and the first one after it tells the count: of five within ten
        // seconds one is logged and count reaches 4.
        if (seen.logged != Clock::time_point() && now - seen.logged < std::chrono::minutes(1)) {
            ++seen.count;
            return a;
        }
        more = seen.count;
        seen.count = 0;
        seen.logged = now;
    }
    const size_t at = a.body.find("\"err-");
    // Takes the reason out of the body that failure() made: {"error":"err-session"} gives
    // "session", the quote and "err-" being 5 characters.
    const std::string why = at == std::string::npos ? std::string() : a.body.substr(at + 5, a.body.find('"', at + 5) - at - 5);
    logLine("refused " + kind + " from " + escapeForLog(r.client) + ": " + std::to_string(a.status) + " (" + why + ")" +
            (more ? ", " + std::to_string(more) + " more like it in the last minute" : std::string()));
    return a;
}

Answer WebUi::checkedApi(const Request &r, const std::vector<std::shared_ptr<Printer>> &printers)
{
    // Another site's page may send the browser here, cookie and all (a
    // different port is the same site): it cannot know the token, cannot
    // forge Origin, and cannot read an answer (no CORS headers).
    const std::string site = header(r, "sec-fetch-site");
    if (!site.empty() && site != "same-origin")
        return failure(403, "err-forbidden");
    const bool post = r.method == "POST";
    if (post && lower(header(r, "origin")) != (r.secure ? "https://" : "http://") + lower(r.host))
        return failure(403, "err-forbidden");
    if (!post && r.method != "GET")
        return failure(405, "err-forbidden");
    // Held from here on unless a branch lets it go. s keeps the session alive for those branches,
    // even if sweep() takes it out of the map meanwhile.
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::shared_ptr<Session> s = sessionOf(r);
    if (!s)
        return failure(403, "err-session");
    if (!sameSecret(header(r, "x-pelorin-token"), s->token))
        return failure(403, "err-forbidden");
    const std::string what = r.path.substr(5);
    std::map<std::string, std::string> args;
    if (post && !parseFlatJson(r.body, args))
        return failure(400, "err-request");
    // Looks only at this session's pages, so an id of another browser's page is simply not found.
    // The index is good until the list changes or the lock is let go.
    const auto pageIndex = [&](const std::string &id) {
        for (size_t i = 0; i < s->pages.size(); ++i)
            if (s->pages[i].id == id)
                return long(i);
        return -1L;
    };
    if (!post && what == "state")
        return state(*s, printers);
    if (post && what == "scan") {
        // Started without the lock: the printer may take seconds to say
        // whether it is free, and other browsers go on meanwhile.
        lock.unlock();
        return startScan(*s, r, printers);
    }
    if (post && what == "cancel") {
        // With no scan under way the answer is still a success, so a late click gets no error.
        // collect() sets the final state: a page that came through in spite of the cancel is kept,
        // and the scan ends as "done".
        std::shared_ptr<Scan> scan = s->scan;
        if (!scan || scan->state != "scanning")
            return json(200, "{}");
        scan->canceled = true;
        lock.unlock();
        scan->printer->cancel(scan->job, scan->owner);
        return json(200, "{}");
    }
    if (post && what == "remove") {
        const long i = pageIndex(args["page"]);
        if (i < 0)
            return failure(404, "err-gone");
        dropPage(*s, size_t(i));
        return json(200, "{}");
    }
    if (post && what == "move") {
        const long i = pageIndex(args["page"]);
        const long to = std::atol(args["to"].c_str());
        if (i < 0)
            return failure(404, "err-gone");
        if (to < 0 || to >= long(s->pages.size()))
            return failure(400, "err-request");
        // to is the place in the finished order: with A, B, C and A moved to 2, erasing leaves B,
        // C and inserting at 2 gives B, C, A. The largest index allowed is then just the end of
        // the shortened list.
        Page p = s->pages[size_t(i)];
        s->pages.erase(s->pages.begin() + i);
        s->pages.insert(s->pages.begin() + to, p);
        return json(200, "{}");
    }
    if (post && what == "clear") {
        // The person is done with the document: these pages leave the
        // service (a page scanned meanwhile stays).
        std::string ids = args["pages"] + ",";
        // The comma added above ends the last id too. Each id is looked up anew because dropPage()
        // moves the pages behind it, and ids already gone are skipped.
        for (size_t pos = 0, comma; (comma = ids.find(',', pos)) != std::string::npos; pos = comma + 1) {
            const long i = pageIndex(ids.substr(pos, comma - pos));
            if (i >= 0)
                dropPage(*s, size_t(i));
        }
        return json(200, "{}");
    }
    if (!post && what == "document.pdf") {
        // Pages still being read are waited for, a while: a page whose text
        // cannot be had goes in without it.
        const auto waiting = [&] {
            for (const Page &p : s->pages)
                if (p.textState == "waiting")
                    return true;
            return false;
        };
        // Waiting lets go of m_mutex, so recognizeAll() can store its results and other requests
        // go on. It ends when no page waits any more, when the service stops or after 60 seconds;
        // the pages are then copied, and the PDF is written without the lock.
        m_recognized.wait_for(lock, std::chrono::seconds(60), [&] { return m_stopping || !waiting(); });
        std::vector<Page> pages = s->pages;
        lock.unlock();
        Session copy;
        copy.pages = pages;
        return document(copy);
    }
    if (post && (what == "rotate" || what == "crop")) {
        const long i = pageIndex(args["page"]);
        if (i < 0)
            return failure(404, "err-gone");
        PageEdit &e = s->pages[size_t(i)].edit;
        if (what == "rotate") {
            const int by = std::atoi(args["by"].c_str());
            if (by != 90 && by != -90)
                return failure(400, "err-request");
            e.turn(by / 90);
        } else if (args["whole"] == "1") {
            // The cut is kept as shares of the page, so 0, 0, 1, 1 is all of it; the rotation
            // stays as it is.
            e.x = e.y = 0;
            e.w = e.h = 1;
        } else if (!e.cropShown(std::atof(args["x"].c_str()), std::atof(args["y"].c_str()),
                                std::atof(args["w"].c_str()), std::atof(args["h"].c_str()))) {
            return failure(400, "err-area");
        }
        return json(200, "{}");
    }
    if (!post && what.compare(0, 5, "page/") == 0) {
        const long i = pageIndex(what.substr(5));
        if (i < 0)
            return failure(404, "err-gone");
        const Page p = s->pages[size_t(i)];
        const bool uncut = r.headers.count("?view") && r.headers.at("?view") == "uncut";
        const bool placed = p.placement.quarterTurns || p.placement.skewDegrees != 0 || p.placement.cropped;
        // The scan's file goes out untouched when nothing changes it, or when the cut is the only
        // change and the uncut view is asked for. A placement or a rotation always has the picture
        // made anew.
        if (placed || (!p.edit.none() && !(uncut && p.edit.rotation == 0))) {
            // Turned or cut: made now, from the scan as it is.
            lock.unlock();
            return edited(p, uncut);
        }
        Answer a;
        // Opened under the lock, so the page cannot be dropped first; afterwards the descriptor
        // keeps the content readable even if the name goes.
        a.fd = ::open(p.file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (a.fd < 0 || fstat(a.fd, &st) != 0) {
            if (a.fd >= 0)
                ::close(a.fd);
            a.fd = -1;
            return failure(404, "err-gone");
        }
        a.size = st.st_size;
        a.contentType = p.mime;
        secure(a);
        return a;
    }
    return failure(404, "err-request");
}

Answer WebUi::state(Session &s, const std::vector<std::shared_ptr<Printer>> &printers)
{
    const auto now = Clock::now();
    std::string out = "{\"printers\":[";
    bool first = true;
    for (const auto &p : printers) {
        const Capabilities &c = p->setup().caps;
        const std::string id = printerId(*p);
        const PrinterState st = p->view().state;
        const bool mine = s.scan && s.scan->printerId == id && s.scan->state == "scanning";
        std::string word = "idle";
        // The first that fits wins: a printer that is down is "unplugged" even with this session's
        // scan on it, and the session's own scan is "scanning" where others may see "busy".
        // lockHeld() is asked only when none of these fits.
        if (st == PrinterState::Down)
            word = "unplugged";
        else if (mine)
            word = "scanning";
        else if (st == PrinterState::Processing)
            word = "busy";
        else if (lockHeld(p->setup().device.name))
            word = "held";
        out += std::string(first ? "" : ",") + "{\"id\":" + jsonString(id) +
               ",\"name\":" + jsonString(p->setup().device.vendor + " " + p->setup().device.model) +
               ",\"state\":\"" + word + "\",\"gray\":" + (c.gray ? "true" : "false") +
               ",\"color\":" + (c.color ? "true" : "false") + ",\"dpi\":[";
        for (size_t k = 0; k < c.resolutions.size(); ++k)
            out += (k ? "," : "") + std::to_string(c.resolutions[k]);
        char glass[64];
        std::snprintf(glass, sizeof glass, "],\"glass\":[%.1f,%.1f]}", c.maxWidthMm, c.maxHeightMm);
        out += glass;
        first = false;
    }
    out += "],\"scan\":";
    if (s.scan) {
        const Scan &sc = *s.scan;
        char times[96];
        // What a person waits for at the printer, to set the progress against.
        const int usual =
            int(std::lround(sc.printer->expectedSeconds(sc.colour ? ColorMode::Color : ColorMode::Gray)));
        std::snprintf(times, sizeof times, ",\"elapsed\":%.1f,\"usual\":%d",
                      std::chrono::duration<double>(now - sc.started).count(), std::max(1, usual));
        out += "{\"printer\":" + jsonString(sc.printerId) + ",\"state\":\"" + sc.state + "\",\"error\":" +
               jsonString(sc.error) + times + "}";
    } else {
        out += "null";
    }
    out += ",\"pages\":[";
    for (size_t i = 0; i < s.pages.size(); ++i) {
        const Page &p = s.pages[i];
        char dims[96];
        // The page as it stands: the scan turned, straightened and cut.
        const bool sideways = p.placement.quarterTurns % 2 != 0;
        // A content area gives its own size; without one an odd number of quarter turns swaps the
        // sides, so 2480 x 3508 turned once is sent as 3508 x 2480. The owner's own turn and cut
        // are not worked in but sent beside it as rotation and crop.
        const int width = p.placement.cropped ? p.placement.content.width() : sideways ? p.height : p.width;
        const int height = p.placement.cropped ? p.placement.content.height() : sideways ? p.width : p.height;
        std::snprintf(dims, sizeof dims, ",\"width\":%d,\"height\":%d,\"dpi\":%d,\"rotation\":%d", width, height,
                      p.dpi, p.edit.rotation);
        char crop[128];
        std::snprintf(crop, sizeof crop, ",\"crop\":[%.4f,%.4f,%.4f,%.4f]", p.edit.x, p.edit.y, p.edit.w, p.edit.h);
        out += std::string(i ? "," : "") + "{\"id\":" + jsonString(p.id) + ",\"type\":" + jsonString(p.mime) + dims +
               crop + ",\"text\":" + jsonString(p.textState) + ",\"textError\":" + jsonString(p.textError) + "}";
    }
    out += "],\"keep\":" + std::to_string(m_config.pageKeepSeconds) + ",\"ocr\":" +
           (m_ocr ? jsonString(m_config.ocrLanguages) : std::string("null")) + "}";
    return json(200, out);
}

// Called without m_mutex and takes it twice: to check the session before the printer is asked, and
// to record the scan afterwards. checkedApi() has already read the same body without error, so the
// result of parsing is not tested again.
Answer WebUi::startScan(Session &s, const Request &r, const std::vector<std::shared_ptr<Printer>> &printers)
{
    std::map<std::string, std::string> args;
    parseFlatJson(r.body, args);
    std::shared_ptr<Printer> printer;
    for (const auto &p : printers)
        if (printerId(*p) == args["printer"])
            printer = p;
    if (!printer)
        return failure(404, "err-unplugged");
    const Capabilities &c = printer->setup().caps;
    JobRequest request;
    const bool colour = args["mode"] == "color";
    if ((colour && !c.color) || (!colour && !c.gray))
        return failure(400, "err-request");
    request.mode = colour ? ColorMode::Color : ColorMode::Gray;
    const int dpi = std::atoi(args["dpi"].c_str());
    if (std::find(c.resolutions.begin(), c.resolutions.end(), dpi) == c.resolutions.end())
        return failure(400, "err-request");
    request.resolution = dpi;
    const std::string &format = args["format"];
    if (format != "pdf" && format != "jpeg" && format != "png" && !(format == "spdf" && m_ocr))
        return failure(400, "err-request");
    // A PDF is made of the JPEG pages as they are.
    request.mime = format == "png" ? kMimePng : kMimeJpeg;
    double w = std::atof(args["width"].c_str()), h = std::atof(args["height"].c_str());
    // Written as a negation so that NaN, which fails any comparison, is refused too. Up to half a
    // millimetre over the glass is let through and brought back by edge().
    if (!(w > 0 && h > 0 && w <= c.maxWidthMm + 0.5 && h <= c.maxHeightMm + 0.5))
        return failure(400, "err-area");
    // Whole 1/300 inch, as an eSCL client would ask; an edge within a dot
    // of the glass's is the glass's.
    const auto edge = [](double mm, double maxMm) {
        // On a glass of 216 mm, 210 rounds to 2480 dots, or 209.973 mm. 216 rounds to 2551 dots,
        // or 215.985 mm, which is within a dot (0.085 mm) of the edge, so 216 itself comes back.
        const double dots = std::lround(std::min(mm, maxMm) / 25.4 * 300) * 25.4 / 300;
        return dots > maxMm - 25.4 / 300 ? maxMm : dots;
    };
    request.brx = edge(w, c.maxWidthMm);
    request.bry = edge(h, c.maxHeightMm);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return failure(503, "err-unplugged");
        if (s.scan && !s.scan->finished)
            return failure(409, "err-scanning");
        if (s.pages.size() >= kMaxPages)
            return failure(409, "err-full");
    }
    const Owner owner = ownerOf(r);
    const StartOutcome started = printer->start(request, owner);
    const std::string id = printerId(*printer);
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (started.result) {
    case StartResult::Started: break;
    case StartResult::Held: return failure(409, "err-held");
    case StartResult::Busy: return failure(409, "err-busy");
    case StartResult::Gone: return failure(409, "err-unplugged");
    default: return failure(500, "err-printer");
    }
    auto scan = std::make_shared<Scan>();
    scan->printer = printer;
    scan->printerId = id;
    scan->job = started.id;
    scan->owner = owner;
    scan->colour = colour;
    scan->dpi = dpi;
    scan->searchable = format == "spdf";
    // Each on unless the page says off.
    scan->upright = args["upright"] != "0";
    scan->straighten = args["straighten"] != "0";
    scan->cut = args["cut"] != "0";
    s.scan = scan;
    m_scans.push_back(scan);
    // Started under the lock, which collect() needs before it can set finished, so sweep() never
    // meets a finished scan whose thread is not stored yet.
    scan->thread = std::thread(&WebUi::collect, this, scan);
    return json(200, "{}");
}

// Body of a scan's thread. It works without the lock until the page is copied or the error is
// known, then files the outcome under it. finished is set last, as that lets sweep() join the
// thread and the session start another scan.
void WebUi::collect(std::shared_ptr<Scan> scan)
{
    // Waits for the page as long as the scan goes on, then takes it into
    // the session.
    PageTake take;
    do
        take = scan->printer->nextPage(scan->job, scan->owner, std::chrono::seconds(60));
    while (take.result == PageResult::NotYet);
    Page page;
    std::string error;
    if (take.result == PageResult::Ready) {
        page.width = take.page.width;
        page.height = take.page.height;
        page.dpi = scan->dpi;
        page.mime = take.page.mime;
        page.id = randomHex(8);
        page.file = scan->printer->setup().spoolDir + "/page-" + randomHex(8) + (page.mime == kMimePng ? ".png" : ".jpg");
        const int out = ::open(page.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = out >= 0 && page.width > 0 && page.height > 0;
        char buffer[65536];
        // A read of 0 ends the copy; a read error or a short write makes it fail, and what was
        // written so far is deleted below.
        for (ssize_t n; ok && (n = ::read(take.fd, buffer, sizeof buffer)) != 0;)
            ok = n > 0 && ::write(out, buffer, size_t(n)) == n;
        if (out >= 0 && ::close(out) != 0)
            ok = false;
        ::close(take.fd);
        // Told only after the copy is closed, since a failed write may show up as late as close().
        scan->printer->pageSent(scan->job, ok);
        if (!ok) {
            ::unlink(page.file.c_str());
            error = "err-printer";
            logLine("page session: the page could not be kept in " + escapeForLog(page.file));
        }
    } else {
        JobView job;
        const bool known = scan->printer->job(scan->job, scan->owner, job);
        // The order decides which reason is told: an unplugged printer comes before a held one,
        // and what neither explains counts as canceled unless the result is Failed.
        error = scan->printer->view().state == PrinterState::Down  ? "err-unplugged"
                : known && job.reason == JobReason::PrinterHeld   ? "err-held"
                : take.result != PageResult::Failed               ? "err-canceled"
                                                                  : "err-printer";
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    Session *owner = nullptr;
    for (auto &kv : m_sessions)
        if (kv.second->scan == scan)
            owner = kv.second.get();
    // A good page that finds no session, no room or a stopping service has its file deleted in the
    // other branch, and the scan ends as failed, or as canceled if that was asked.
    if (error.empty() && owner && !m_stopping && owner->pages.size() < kMaxPages) {
        if (scan->searchable) {
            page.textState = "waiting";
            page.upright = scan->upright;
            page.straighten = scan->straighten;
            page.cut = scan->cut;
            // Queued by ids and not by pointers, because pages move within the list and may be
            // dropped. The page is added after the queue entry but under the same lock, so
            // recognizeAll() finds it when it wakes.
            m_toRecognize.emplace_back(owner->id, page.id);
            m_recognized.notify_all();
        }
        owner->pages.push_back(page);
        scan->state = "done";
    } else {
        if (error.empty())
            ::unlink(page.file.c_str());
        scan->state = scan->canceled || error == "err-canceled" ? "canceled" : "failed";
        scan->error = scan->state == "canceled" ? std::string() : error.empty() ? "err-printer" : error;
    }
    scan->finished = true;
}

namespace {

// A file made for one answer and sent from its open descriptor; it leaves
// the folder at once. fd is -1 when it could not be made.
Answer madeFile(const std::string &path, const std::string &mime, const std::function<bool(FILE *)> &write)
{
    // The x refuses a name that already exists. fclose() runs even after a failed write, and its
    // own result counts too, as buffered bytes may fail only then.
    FILE *f = std::fopen(path.c_str(), "wbx");
    const bool written = f && write(f);
    const bool ok = f && std::fclose(f) == 0 && written;
    Answer a;
    // Opened again for reading before the name is taken away: the data then lasts as long as the
    // descriptor.
    a.fd = ok ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ::unlink(path.c_str());
    struct stat st;
    if (a.fd >= 0 && fstat(a.fd, &st) != 0) {
        ::close(a.fd);
        a.fd = -1;
    }
    if (a.fd < 0)
        return a;
    a.size = st.st_size;
    a.contentType = mime;
    secure(a);
    return a;
}

} // namespace

// Body of the one recognition thread: takes the oldest page from the queue, works on its file
// without the lock and stores the outcome under it. The page is looked up by its ids before and
// after, since it may be removed in between; the result is then thrown away. Without
// PELORIN_HAVE_OCR it does nothing.
void WebUi::recognizeAll()
{
#ifdef PELORIN_HAVE_OCR
    std::unique_ptr<ocr::Recognizer> recognizer;
    std::string loadError;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_recognized.wait(lock, [&] { return m_stopping || !m_toRecognize.empty(); });
        if (m_stopping)
            return;
        // Plain copies: a lambda below takes them (no structured bindings).
        const std::string sessionId = m_toRecognize.front().first, pageId = m_toRecognize.front().second;
        m_toRecognize.erase(m_toRecognize.begin());
        const auto find = [&]() -> Page * {
            const auto s = m_sessions.find(sessionId);
            if (s == m_sessions.end())
                return nullptr;
            for (Page &p : s->second->pages)
                if (p.id == pageId)
                    return &p;
            return nullptr;
        };
        Page *page = find();
        if (!page)
            continue;
        const std::string file = page->file;
        const bool png = page->mime == kMimePng;
        const int dpi = page->dpi;
        ocr::Treatment treatment;
        treatment.upright = page->upright;
        treatment.straighten = page->straighten;
        treatment.crop = page->cut;
        lock.unlock();
        // Outside the lock: a page takes seconds, and the browsers go on.
        std::string error = "err-text";
        auto result = std::make_shared<ocr::Searchable>();
        bool ok = false;
        try {
            // Loaded with the first page that needs it and then kept for the next ones. Once
            // loadError holds a reason, loading is not tried again, and later pages fail with
            // err-text-models.
            if (!recognizer && loadError.empty()) {
                recognizer.reset(new ocr::Recognizer);
                if (!recognizer->load(m_config.ocrLanguages, "", loadError)) {
                    logLine("searchable PDF: " + loadError);
                    recognizer.reset();
                }
            }
            Pixels scan;
            if (!recognizer) {
                error = "err-text-models";
            } else if (!decodePage(file, png, scan)) {
                error = "err-gone";
            } else {
                ocr::Picture picture;
                picture.width = scan.width;
                picture.height = scan.height;
                picture.channels = scan.channels;
                picture.dpi = dpi;
                picture.pixels = scan.data.data();
                std::string why;
                ok = ocr::makeSearchable(*recognizer, picture, treatment, *result, why);
                if (!ok)
                    logLine("searchable PDF: " + why);
            }
        } catch (const std::exception &e) {
            logLine(std::string("searchable PDF: ") + e.what());
            ok = false;
        }
        // What a page took goes back to the system before the next.
        malloc_trim(0);
        lock.lock();
        page = find();
        if (!page)
            continue;
        if (ok) {
            page->placement = result->placement;
            // Points at the text inside result but shares ownership of the whole, so the text
            // lives on without being copied.
            page->text = std::shared_ptr<const ocr::PageText>(result, &result->text);
            page->textState = "done";
        } else {
            page->textState = "failed";
            page->textError = error;
        }
        // Wakes a document.pdf request waiting for this text; a failed page wakes it too, as it no
        // longer counts as waiting.
        m_recognized.notify_all();
    }
#endif
}

// Gets a copy of the page and needs no lock. The file may vanish meanwhile, so after a failure it
// is looked for again: gone gives 404, still there 500 and a log line.
Answer WebUi::edited(const Page &p, bool uncut)
{
    const std::string dir = p.file.substr(0, p.file.rfind('/'));
    const Answer a = madeFile(dir + "/edited-" + randomHex(8) + (p.mime == kMimePng ? ".png" : ".jpg"), p.mime,
                              [&](FILE *f) {
                                  return writeEdited(p.file, p.mime == kMimePng, p.dpi, p.edit, uncut, f, p.placement);
                              });
    if (a.fd >= 0)
        return a;
    const bool missing = access(p.file.c_str(), F_OK) != 0;
    if (!missing)
        logLine("page session: a turned or cut page could not be written in " + escapeForLog(dir));
    return failure(missing ? 404 : 500, missing ? "err-gone" : "err-printer");
}

// Gets a session that holds nothing but copies of the pages, so it needs no lock. The PDF is made
// in the folder of the first page, in the order of the list. When writePdf() reports a page file
// as missing the answer is 404; other failures are logged and give 500.
Answer WebUi::document(Session &s)
{
    if (s.pages.empty())
        return failure(404, "err-gone");
    std::vector<DocumentPage> pages;
    for (const Page &p : s.pages)
        pages.push_back(DocumentPage{p.file, p.mime == kMimePng, p.dpi, p.edit, p.text, p.placement});
    const std::string dir = s.pages.front().file.substr(0, s.pages.front().file.rfind('/'));
    bool missing = false;
    const Answer a = madeFile(dir + "/document-" + randomHex(8) + ".pdf", kMimePdf,
                              [&](FILE *f) { return writePdf(pages, f, &missing); });
    if (a.fd >= 0)
        return a;
    if (!missing)
        logLine("page session: the document could not be written in " + escapeForLog(dir));
    return failure(missing ? 404 : 500, missing ? "err-gone" : "err-printer");
}

} // namespace escl

// Release retrieval run as a user runs it: the built installer in a scratch program directory,
// looking up and downloading from an HTTPS server on loopback that it trusts through
// SSL_CERT_FILE. Most bodies served here are no archive, so those runs stop at the extraction;
// the tests look at files, requests and log lines, and at the exit status where it tells which
// step ended the run.
#include "file_facts.h"
#include "held_port.h"
#include "program_dir.h"
#include "pty_session.h"
#include "release_site.h"
#include "service_script.h"
#include "settled_release.h"
#include "util/file_io.h"
#include "zip_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>

namespace {

// Fixture for the runs below. Who serves, who runs and where the release goes come from
// SettledRelease; what is added here is only what these tests repeat. A test first sets up the
// answer and any files in the way, then calls run(), then looks at output, files and recorded
// requests.
class ReleaseRun : public SettledRelease {
protected:
    // Logged between the download and the extraction, so a run that then fails on a body that is
    // no archive still shows it. Tests of failed downloads look for the shorter 下载成功 instead,
    // which no change to the rest of the line can hide.
    std::string downloaded_line() const { return "文件 " + archive() + " 下载成功, 正在解压"; }
    RunResult run() const { return program.run({}); }
    // For tests that need something at the archive's path, or beside it, before the installer
    // runs. An existing directory is no error, but the parent must exist.
    void prepare_release_dir() const { std::filesystem::create_directory(release_dir()); }
};

TEST_F(ReleaseRun, StoresTheBodyAsTheArchive) {
    // Random bytes are no zip archive, so the exit status is left unchecked here; only the stored
    // file and the requests count.
    std::string body = random_bytes(300 * 1024);
    site.serve_archive(text_response(200, body, "application/zip"));
    RunResult run = this->run();
    EXPECT_TRUE(contains(run.out, "INFO] 最新版本: 1.2.0\n")) << run.out;
    EXPECT_TRUE(contains(run.out, downloaded_line())) << run.out << run.err;
    EXPECT_EQ(read_file(archive()), body);
    // The expected modes follow the umask of the test process: with 022 the archive is 0644 and
    // the release directory 0755. A fixed number would fail under another umask.
    EXPECT_EQ(mode_of(archive()), 0666 & ~current_umask());
    EXPECT_EQ(mode_of(release_dir()), 0777 & ~current_umask());
    EXPECT_FALSE(contains(run.err, "Download")) << run.err;  // standard error is no terminal

    // Exactly one lookup and one download, in that order. The ASSERT guards the indexing below.
    auto requests = site.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, site.lookup_path());
    EXPECT_EQ(requests[1].target, site.archive_path());
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].header("Accept"), "*/*");
    // nullopt means the header was not sent at all, which differs from an empty value.
    EXPECT_EQ(requests[1].header("User-Agent"), std::nullopt);
}

// An error page is stored as the archive like any body; the extraction's diagnostic names the
// answer.
TEST_F(ReleaseRun, ErrorStatusesAndEmptyBodiesAreStoredAsTheyCome) {
    struct Case {
        int status;
        std::optional<std::string> reason;  // default: the usual phrase
        std::string body;
        std::string diagnostic;
    };
    // The answer is named in the 404, 500 and 403 rows but not in the 200 row, where an empty body
    // alone is the trouble. The 403 row sends a phrase of its own, so the diagnostic has to quote
    // the response rather than a table of usual phrases.
    const Case cases[] = {
        {404, std::nullopt, "<html>Not Found</html>",
         "Not a zip archive (the server answered 404 Not Found)"},
        {200, std::nullopt, "", "Not a zip archive"},
        {500, std::nullopt, "",
         "Not a zip archive (the server answered 500 Internal Server Error)"},
        {403, "Access Denied", "<html>Forbidden</html>",
         "Not a zip archive (the server answered 403 Access Denied)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Without this, the archive left by the previous case could pass for the one this case
        // should store.
        std::filesystem::remove_all(release_dir());
        HttpResponse page = text_response(c.status, c.body, "text/html");
        page.reason = c.reason;
        site.serve_archive(page);
        RunResult run = this->run();
        EXPECT_TRUE(contains(run.out, downloaded_line())) << run.out << run.err;
        ASSERT_TRUE(path_exists(archive()));
        EXPECT_EQ(read_file(archive()), c.body);
        // Stored, then refused by the extraction: the run stops there.
        EXPECT_EQ(run.status, 101);
        // Compared whole, so any further line on standard error fails the case too.
        EXPECT_EQ(run.err, "kestrix-deploy: Failed to read the archive: " + c.diagnostic + "\n");
        EXPECT_FALSE(contains(run.out, "文件解压完毕"));
    }
}

TEST_F(ReleaseRun, ArchiveIsExtractedAndItsServiceStarted) {
    // One entry of each kind: a directory, a file compressed with bzip2, and an executable whose
    // mode 0100755 must survive, since the run goes on to start it.
    std::string zip = release_zip(
        "release.zip", {zip_directory("assets/"),
                        zip_file_entry("assets/index.html", "<html></html>", 0100644, zip_bzip2),
                        zip_file_entry("kestrix-web", marker_service_script(marker()), 0100755)});
    site.serve_archive(file_response(zip));

    RunResult first = run();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "INFO] 文件提取到: \"" + release_dir() + "/kestrix-web\" ("))
        << first.out;
    EXPECT_TRUE(contains(first.out, "INFO] 文件解压完毕\n")) << first.out;
    EXPECT_EQ(read_file(release_dir() + "/assets/index.html"), "<html></html>");
    // The script's marker holds the arguments it was started with, so this proves both that the
    // extracted file ran and that it was given the settled port.
    EXPECT_EQ(wait_for_marker(marker()), "-p " + std::to_string(settled_port()) + "\n");

    // Same directory, nothing reset: the kestrix-web extracted by the first run is what makes this
    // one skip the download. The request count staying at 1 confirms it from the server's side.
    RunResult second = run();
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(contains(second.out, "INFO] 文件已存在, 跳过下载\n")) << second.out;
    EXPECT_FALSE(contains(second.out, "文件解压完毕"));
    EXPECT_EQ(site.archive_requests(), 1u);
}

// Four runs: each of two framings that carry no Content-Length, with and without an archive from
// before. The old archive has to keep its content, so the length must be checked before the file
// is opened for truncation, and with no old archive none may appear.
TEST_F(ReleaseRun, WithoutAnnouncedLengthNothingIsTouched) {
    for (BodyFraming framing : {BodyFraming::chunked, BodyFraming::close_delimited}) {
        for (bool earlier_archive : {false, true}) {
            // Each combination starts from no release directory, so the last check cannot see a
            // file of the previous round.
            std::filesystem::remove_all(release_dir());
            if (earlier_archive) {
                prepare_release_dir();
                write_file(archive(), "earlier");
            }
            HttpResponse response = text_response(200, random_bytes(50000), "application/zip");
            response.framing = framing;
            site.serve_archive(response);
            RunResult run = this->run();
            EXPECT_EQ(run.status, 101);
            EXPECT_TRUE(
                contains(run.err, "Failed to get content length from '" + site.archive_url() + "'"))
                << run.err;
            EXPECT_FALSE(contains(run.out, "下载成功"));
            if (earlier_archive)
                EXPECT_EQ(read_file(archive()), "earlier");
            else
                EXPECT_FALSE(path_exists(archive()));
        }
    }
}

TEST_F(ReleaseRun, CutShortBodyStopsTheRunAndTheNextRunDownloadsAgain) {
    std::string body = random_bytes(200000);
    HttpResponse cut = text_response(200, body.substr(0, 50000), "application/zip");
    // The head promises 200,000 bytes and the body ends after 50,000, so the client can tell a cut
    // transfer from a finished one.
    cut.announced_length = body.size();
    site.serve_archive(cut);
    RunResult first = run();
    EXPECT_EQ(first.status, 101);
    EXPECT_TRUE(contains(first.err, "Error while downloading file")) << first.err;
    EXPECT_FALSE(contains(first.out, "下载成功"));
    ASSERT_TRUE(path_exists(archive()));  // the partial archive stays
    // An upper bound, not an equality: how much of the 50,000 bytes reached the file before the
    // failure is left open.
    EXPECT_LE(read_file(archive()).size(), 50000u);

    // The partial archive is still in place. It must not count as a release, and the full body has
    // to replace it.
    site.serve_archive(text_response(200, body, "application/zip"));
    RunResult second = run();
    EXPECT_TRUE(contains(second.out, downloaded_line())) << second.out << second.err;
    EXPECT_EQ(read_file(archive()), body);
}

// The {} is filled in by StopsTheRun with a plain find and replace, not by a formatting library.
const std::string no_response = "kestrix-deploy: Failed to Download from '{}'\n";
// The "2 seconds" here has to agree with the KESTRIX_STALL_SECONDS that StopsTheRun sets; change
// both together.
const std::string stalled =
    "kestrix-deploy: Error while downloading file: Operation too slow. Less than 1 bytes/sec "
    "transferred the last 2 seconds\n";

struct SilentDownloadCase {
    const char* name;
    Silence silence;
    std::string body;
    std::string diagnostic;  // with {} for the download address
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SilentDownloadCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const SilentDownloadCase& c, std::ostream* out) {
    *out << c.name;
}

class SilentDownload : public ReleaseRun, public testing::WithParamInterface<SilentDownloadCase> {};

// A silent server stops the run within the stall interval, with the fatal stop of the point
// where the download was: before the head as no response, after it as a failed body. One test a
// case: each waits out the interval.
TEST_P(SilentDownload, StopsTheRun) {
    const SilentDownloadCase& c = GetParam();
    program.env["KESTRIX_STALL_SECONDS"] = "2";
    // The kernel completes a TCP connection to a listening socket before anyone accepts it, so the
    // client gets connected and then waits for a TLS answer that never comes.
    HeldPort never_accepted(HeldPort::Kind::tcp_listener, "127.0.0.1");
    ASSERT_TRUE(never_accepted.held());
    std::string unanswered = "https://127.0.0.1:" + std::to_string(never_accepted.port());
    RunOptions bounded;
    // Well above the 2 second stall interval, so reaching this limit means the installer did not
    // stop by itself.
    bounded.timeout_seconds = 30;
    HttpResponse response = text_response(200, c.body, "application/zip");
    // Larger than any body in the cases, the longest being 3,000 bytes, so the transfer is
    // unfinished whenever the server falls silent.
    response.announced_length = 100000;
    response.silence = c.silence;
    site.serve_archive(response);
    // Only the never case goes to the held port, and only for the download. The lookup must still
    // be answered, or the run would end with status 1 before reaching the download.
    bool handshake = c.silence != Silence::never;
    program.env["KESTRIX_DOWNLOAD_BASE_URL"] = handshake ? site.base_url() : unanswered;
    RunResult run = program.run({}, bounded);
    EXPECT_EQ(run.status, 101);
    std::string diagnostic = c.diagnostic;
    // The stalled diagnostic has no placeholder, hence the check for npos.
    if (auto at = diagnostic.find("{}"); at != std::string::npos)
        diagnostic.replace(at, 2, (handshake ? site.base_url() : unanswered) + site.archive_path());
    EXPECT_EQ(run.err, diagnostic);
    EXPECT_FALSE(contains(run.out, "下载成功"));
    // What arrived before the silence is already in the file when the run stops: all 3,000 bytes.
    if (c.silence == Silence::after_body) {
        EXPECT_EQ(read_file(archive()), c.body);
    }
}

// The last argument turns each case's name into the end of the test's name, as in
// StopsTheRun/NoHead. GoogleTest wants these unique and made of letters, digits and underscores,
// so no spaces in the names above.
INSTANTIATE_TEST_SUITE_P(
    ReleaseRun, SilentDownload,
    testing::Values(SilentDownloadCase{"NoTlsHandshake", Silence::never, "", no_response},
                    SilentDownloadCase{"NoHead", Silence::before_head, "", no_response},
                    SilentDownloadCase{"HeadOnly", Silence::after_head, "", stalled},
                    SilentDownloadCase{"MidBody", Silence::after_body, random_bytes(3000),
                                       stalled}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ReleaseRun, MalformedStallIntervalStopsBeforeAnyChange) {
    // An empty value, one below the range, a number with a unit after it, and one that overflows
    // 64 bits (the largest unsigned value is about 1.8e19). The empty value is an error too, not a
    // request for the default.
    for (std::string value : {"", "0", "2s", "99999999999999999999"}) {
        program.env["KESTRIX_STALL_SECONDS"] = value;
        // The port option would change the settings if the run got that far, which gives the
        // comparison after the loop something to catch.
        RunResult run = program.run({"--port", "8080"});
        EXPECT_EQ(run.status, 101) << value;
        EXPECT_EQ(run.err,
                  "kestrix-deploy: KESTRIX_STALL_SECONDS must be a whole number of seconds from 1 "
                  "to 86400: " +
                      value + "\n");
    }
    EXPECT_EQ(program.settings(), settled_settings());
    EXPECT_TRUE(site.requests().empty());
}

TEST_F(ReleaseRun, EarlierArchiveIsTruncatedAndRewritten) {
    prepare_release_dir();
    // Far longer than the 13 bytes served next: a rewrite without truncation would leave 99,987
    // x's behind them.
    write_file(archive(), std::string(100000, 'x'));
    site.serve_archive(text_response(200, "short archive", "application/zip"));
    RunResult run = this->run();
    EXPECT_TRUE(contains(run.out, downloaded_line())) << run.out << run.err;
    EXPECT_EQ(read_file(archive()), "short archive");
}

TEST_F(ReleaseRun, PresentExecutableSkipsTheDownload) {
    // Not a zip archive, so the cases that do download fail at the extraction. That is why no exit
    // status is checked here.
    site.serve_archive(text_response(200, "archive", "application/zip"));
    std::string executable = program.path("1.2.0/kestrix-web");
    // Kept outside the release directory, which is removed before each case; the link case needs
    // its target to outlive that.
    std::string elsewhere = program.work() + "/kestrix-web";
    write_file(elsewhere, "#!/bin/sh\nexit 0\n");
    chmod(elsewhere.c_str(), 0755);

    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below cannot capture and get both paths as
        // arguments.
        void (*make)(const std::string& executable, const std::string& elsewhere);
        bool skipped;
    };
    const Case cases[] = {
        {"file",
         [](const std::string& e, const std::string& from) { std::filesystem::copy_file(from, e); },
         true},
        {"link",
         [](const std::string& e, const std::string& from) {
             // A link is judged by what it leads to: this one reaches a regular file and counts,
             // while the dangling one and the one to a directory do not.
             std::filesystem::create_symlink(from, e);
         },
         true},
        {"dangling link",
         [](const std::string& e, const std::string&) {
             std::filesystem::create_symlink("/nonexistent/kestrix-web", e);
         },
         false},
        // A directory, as an older extraction of a release zipped as its folder left, is none.
        {"directory",
         [](const std::string& e, const std::string&) {
             std::filesystem::create_directories(e + "/kestrix-web");
         },
         false},
        {"link to a directory",
         [](const std::string& e, const std::string&) { std::filesystem::create_symlink("/", e); },
         false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(release_dir());
        prepare_release_dir();
        c.make(executable, elsewhere);
        // The site counts over its whole life, so each case compares with the count before its own
        // run.
        std::size_t before = site.archive_requests();
        RunResult run = this->run();
        EXPECT_TRUE(contains(run.out, "INFO] 最新版本: 1.2.0\n")) << c.what << run.out << run.err;
        EXPECT_EQ(contains(run.out, "INFO] 文件已存在, 跳过下载\n"), c.skipped)
            << c.what << run.out;
        EXPECT_EQ(site.archive_requests() - before, c.skipped ? 0u : 1u) << c.what;
        EXPECT_EQ(path_exists(archive()), !c.skipped) << c.what;
    }
}

// A kestrix-web directory in the release directory is no installed release: each run downloads
// again, and fails naming the directory while it stands where the archive's kestrix-web goes.
TEST_F(ReleaseRun, DirectoryOfTheServicesNameIsNoRelease) {
    const std::string script = marker_service_script(marker());
    // Zipped as its folder: kestrix-web/kestrix-web.
    site.serve_archive(file_response(
        release_zip("folder.zip", {zip_file_entry("kestrix-web/kestrix-web", script, 0100755)})));
    // The first run leaves kestrix-web as a directory. The second would skip its download if mere
    // existence were enough, and the count of 2 after the loop shows that it did not.
    for (int attempt = 0; attempt < 2; ++attempt) {
        RunResult run = this->run();
        EXPECT_FALSE(contains(run.out, "文件已存在, 跳过下载")) << run.out;
        EXPECT_TRUE(contains(run.out, "INFO] 文件解压完毕\n")) << run.out << run.err;
        EXPECT_TRUE(std::filesystem::is_directory(executable()));
    }
    EXPECT_EQ(site.archive_requests(), 2u);

    // Here kestrix-web is a file at the top level, so it collides with the directory the earlier
    // runs left.
    site.serve_archive(file_response(release_zip(
        "good.zip", {zip_file_entry("a", "1"), zip_file_entry("kestrix-web", script, 0100755)})));
    RunResult blocked = this->run();
    EXPECT_EQ(blocked.status, 101);
    EXPECT_EQ(blocked.err,
              "kestrix-deploy: Failed to create '" + executable() + "': Is a directory\n");
    EXPECT_EQ(site.archive_requests(), 3u);

    // Once the directory is gone, the same archive, still being served, installs without further
    // help.
    std::filesystem::remove_all(executable());
    RunResult installed = this->run();
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_EQ(read_file(executable()), script);
    EXPECT_EQ(wait_for_marker(marker()), "-p " + std::to_string(settled_port()) + "\n");
}

TEST_F(ReleaseRun, FatalStopsNameTheirAddressOrPath) {
    // Relies on nothing listening on port 9 of loopback, so that the connection is refused.
    std::string missing_url = "https://127.0.0.1:9" + mirror_archive_path("1.2.0");
    struct Case {
        const char* what;
        // std::function rather than a function pointer, because these lambdas capture the fixture
        // and the test's locals.
        std::function<void()> prepare;
        std::string message;
    };
    const Case cases[] = {
        {"unreachable", [&] { program.env["KESTRIX_DOWNLOAD_BASE_URL"] = "https://127.0.0.1:9"; },
         "Failed to Download from '" + missing_url + "'"},
        {"too many redirects",
         [&] {
             // A chain of 11 redirects: the archive's address to /hop/10, then ten more down to
             // /hop/0. It ends in a good answer, so only a limit on redirects can make the
             // download fail; a client that followed 11 would succeed.
             site.serve_archive(redirect_response("/hop/10"));
             for (int n = 10; n > 0; --n)
                 site.serve_path("/hop/" + std::to_string(n),
                                 redirect_response("/hop/" + std::to_string(n - 1)));
             site.serve_path("/hop/0", text_response(200, "archive"));
         },
         "Failed to Download from '" + site.archive_url() + "'"},
        {"archive path is a directory", [&] { std::filesystem::create_directories(archive()); },
         "Failed to create file '" + archive() + "': Is a directory"},
        {"disk full",
         [&] {
             prepare_release_dir();
             // /dev/full opens normally and fails each write with ENOSPC, so the error comes from
             // writing, not from creating the file.
             std::filesystem::create_symlink("/dev/full", archive());
         },
         "Error while writing to file: No space left on device"},
        {"release directory name taken", [&] { write_file(release_dir(), "a file"); },
         "Failed to create the directory '" + release_dir() + "': "},
    };
    for (const auto& c : cases) {
        // Back to the common state before prepare() bends one thing. remove_all also clears a
        // plain file of that name, and removes the link to /dev/full without following it.
        std::filesystem::remove_all(release_dir());
        site.serve_archive(text_response(200, random_bytes(10000), "application/zip"));
        program.env["KESTRIX_DOWNLOAD_BASE_URL"] = site.base_url();
        c.prepare();
        RunResult run = this->run();
        EXPECT_EQ(run.status, 101) << c.what;
        EXPECT_TRUE(contains(run.err, c.message)) << c.what << ": " << run.err;
        EXPECT_FALSE(contains(run.out, "下载成功")) << c.what;
    }
}

TEST_F(ReleaseRun, LookupFailuresEndTheRunBeforeAnyDownload) {
    struct Case {
        const char* what;
        HttpResponse lookup;
        const char* cause;
    };
    // The listing itself is valid, so the silence after the head is the only reason for this
    // lookup to fail.
    HttpResponse silent = text_response(200, R"({"versions":["1.2.0"]})");
    silent.silence = Silence::after_head;
    program.env["KESTRIX_STALL_SECONDS"] = "2";
    const Case cases[] = {
        {"error page", text_response(500, "<html>Internal Server Error</html>", "text/html"),
         "parse error"},
        {"trailing text", text_response(200, R"({"versions":["1.2.0"]} trailing)"),
         "expected end of input"},
        {"silent after its head", silent, "Operation too slow"},
    };
    for (const auto& c : cases) {
        site.serve_lookup(c.lookup);
        RunResult run = this->run();
        // A failed lookup ends with status 1 and an "Error: … Caused by:" report, unlike the fatal
        // stops of the download, which end with 101 and a "kestrix-deploy:" line.
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_TRUE(run.err.starts_with("Error: Failed to read the version listing from '" +
                                        site.base_url() + site.lookup_path() +
                                        "'\n\nCaused by:\n    "))
            << c.what << run.err;
        EXPECT_TRUE(contains(run.err, c.cause)) << run.err;
    }
    EXPECT_EQ(site.archive_requests(), 0u);
    EXPECT_FALSE(path_exists(release_dir()));
    EXPECT_EQ(program.settings(), settled_settings());
}

TEST_F(ReleaseRun, UntrustedServerIsRefused) {
    // The second argument picks which of the site's generated certificates it presents.
    ReleaseSite stranger("1.2.0", [](const TestCertificates& made) { return made.untrusted; });
    stranger.serve_archive(text_response(200, "archive", "application/zip"));
    stranger.point(program);
    // Set after point(), so that this value holds whatever point() puts into the environment.
    program.env["SSL_CERT_FILE"] = site.certificates().ca;  // trusts the CA of the other site only
    RunResult run = this->run();
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("Error: Failed to look up the newest version at '")) << run.err;
    EXPECT_TRUE(contains(run.err, "SSL certificate problem")) << run.err;
    // The handshake fails before any HTTP request is sent, so the site has nothing to record.
    EXPECT_TRUE(stranger.requests().empty());
    EXPECT_FALSE(path_exists(release_dir()));
}

TEST_F(ReleaseRun, FallbackVersionWhenTheServiceDoesNotKnowTheRepository) {
    // The lookup's answer names no version at all, so 1.1.5 can only come from the installer. The
    // site is built with the same version so that it serves the archive where the installer will
    // look for it.
    ReleaseSite unknown("1.1.5");
    unknown.serve_lookup(
        text_response(404, R"({"status":404,"message":"Couldn't find the requested release."})"));
    unknown.serve_archive(text_response(200, "archive of 1.1.5", "application/zip"));
    unknown.point(program);
    RunResult run = this->run();
    EXPECT_TRUE(contains(run.out, "INFO] 最新版本: 1.1.5\n")) << run.out << run.err;
    EXPECT_EQ(read_file(program.path("1.1.5/" + std::string(release_archive_name))),
              "archive of 1.1.5");
}

TEST(ReleaseRunPaths, ExecutablePathThatIsNotUtf8IsAFatalStop) {
    TempDir root;
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, yet Linux takes them in a file name.
    std::string dir = root / "\xff\xfe";
    std::filesystem::create_directory(dir);
    std::filesystem::copy_file(KESTRIX_DEPLOY_BINARY, dir + "/kestrix-deploy");
    write_file(dir + "/deploy-config.yml", settled_settings());
    ReleaseSite site;
    site.serve_archive(text_response(200, "archive", "application/zip"));
    // Only lends its environment, pointed at the site; the program that runs is the copy in the
    // oddly named directory.
    ProgramDir environment_source;
    site.point(environment_source);
    RunOptions options;
    options.cwd = root.path();
    RunResult run =
        run_program({dir + "/kestrix-deploy"}, environment_source.environment(), options);
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(contains(run.err, "is not valid UTF-8")) << run.err;
    // Says nothing about the lookup, only that no archive was asked for.
    EXPECT_EQ(site.archive_requests(), 0u);
    EXPECT_FALSE(path_exists(dir + "/1.2.0"));
}

TEST_F(ReleaseRun, ProgressIsDrawnOnATerminal) {
    // 1 << 20 bytes are exactly 1 MiB, which gives the "1.00 MiB/1.00 MiB" expected below.
    site.serve_archive(text_response(200, random_bytes(1 << 20), "application/zip"));
    const std::pair<const char*, bool> terminals[] = {{"xterm-256color", true}, {"dumb", false}};
    for (auto [term, coloured] : terminals) {
        std::filesystem::remove_all(release_dir());
        program.env["TERM"] = term;
        program.env["NO_COLOR"] = std::nullopt;
        PtyOptions options;
        options.cwd = program.work();
        PtySession session(program.command({}), program.environment(), options);
        // The status is ignored: random bytes fail at the extraction, after everything this test
        // looks at.
        session.wait_exit();
        const std::string& out = session.output();
        // Lines end in \r\n because the terminal turns each newline written to it into that pair.
        EXPECT_TRUE(contains(out, "Downloading " + site.archive_url() + "\r\n")) << out;
        std::string finished = "Downloaded " + site.archive_url() + " to " + archive() + "\r\n";
        ASSERT_TRUE(contains(out, finished)) << out;
        // The display may be redrawn many times. Searching from the end and taking the text after
        // the last "Downloaded" line leaves its final state, whose first line has to show the full
        // size.
        std::string last = out.substr(out.rfind(finished) + finished.size());
        EXPECT_TRUE(contains(last.substr(0, last.find('\n')), "] 1.00 MiB/1.00 MiB (")) << last;
        // The escape sequence for green text.
        EXPECT_EQ(contains(out, "\x1b[32m"), coloured) << term;
        // A terminal that cannot move its cursor gets plain lines, no escape sequence at all.
        if (!coloured) {
            EXPECT_FALSE(contains(out, "\x1b")) << out;
        }
        EXPECT_TRUE(contains(out, downloaded_line()));
    }
}

// A fatal stop during the transfer starts its diagnostic on a line of its own, below the display.
TEST_F(ReleaseRun, FatalStopOnATerminalWritesBelowTheDisplay) {
    HttpResponse cut = text_response(200, random_bytes(50000), "application/zip");
    // 50,000 of 200,000 bytes arrive, so the progress line is unfinished when the diagnostic is
    // written.
    cut.announced_length = 200000;
    site.serve_archive(cut);
    PtyOptions options;
    options.cwd = program.work();
    PtySession session(program.command({}), program.environment(), options);
    EXPECT_EQ(session.wait_exit(), 101);
    const std::string& out = session.output();
    std::size_t diagnostic = out.find("kestrix-deploy: Error while downloading file");
    // Must end the test on failure: npos - 3 as a start would make substr throw.
    ASSERT_NE(diagnostic, std::string::npos) << out;
    EXPECT_EQ(out.substr(diagnostic - 3, 3), ")\r\n") << out;  // the display's line, then ours
}

}  // namespace

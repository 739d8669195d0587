// The page's look in the engine it runs in: computed styles in both schemes, the images, a clean
// load under the app's policy, and screenshots of the main states for people to look at.
#include "page_fixture.hpp"

#include "lanternfield/build_config.hpp"
#include "platform/shell/handles.hpp"

#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace {

using namespace page_test;

// A status answer for a signed-in, connected host, with the cloud origin taken from the build
// configuration.
const json ready{{"name", "studio-7"},
                 {"signed_in", true},
                 {"cloud", std::string(lanternfield::build_config::cloud_origin)},
                 {"connected", true}};

// Like `ready`, with accessibility missing out of the two needed permissions: the screen recording
// row shows as allowed and the accessibility row as needed, while the administrator row, not
// needed, stays hidden.
const json missing{{"name", "studio-7"},
                   {"signed_in", true},
                   {"cloud", std::string(lanternfield::build_config::cloud_origin)},
                   {"connected", true},
                   {"missing", {"accessibility"}},
                   {"needed", {"screen_recording", "accessibility"}}};

// The colours expected in one scheme, written as the engine serializes computed colours, "rgb(r,
// g, b)" with spaces, so they compare as text.
struct Palette {
    const char* scheme;
    bool dark;
    const char* paper;
    const char* ink;
    const char* quiet;
    const char* accent;
    // Light paper rgb(247, 245, 240) packs to 0xf7f5f0 for the screenshot check.
    std::uint32_t paper_pixel; // 0xRRGGBB
};

const Palette light{"light",
                    false,
                    "rgb(247, 245, 240)",
                    "rgb(28, 27, 25)",
                    "rgb(122, 118, 110)",
                    "rgb(194, 73, 28)",
                    0xf7f5f0};
const Palette dark{"dark",
                   true,
                   "rgb(22, 21, 19)",
                   "rgb(236, 235, 230)",
                   "rgb(161, 155, 144)",
                   "rgb(239, 122, 74)",
                   0x161513};
// Used in both schemes for an allowed permission and for the connected dot.
constexpr const char* green = "rgb(80, 145, 106)";

// The computed `property` of the first element that `selector` finds, or of its `pseudo`.
std::string style(Window& w, const std::string& selector, const std::string& property,
                  const std::string& pseudo = "") {
    // `json::dump` turns selector, pseudo and property into quoted, escaped script literals, so
    // the quotes and brackets of a selector cannot break the script; no pseudo passes `null`,
    // which reads the element itself.
    const json value =
        w.js("return getComputedStyle(document.querySelector(" + json(selector).dump() + "), " +
             (pseudo.empty() ? "null" : json(pseudo).dump()) + ").getPropertyValue(" +
             json(property).dump() + ");");
    // A non-string result is dumped rather than read as a string, so an unexpected value shows in
    // the failure instead of throwing.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The page with the system in one scheme; every test ends with no error met.
class LookTest : public ::testing::Test {
  protected:
    // Building the window waits for the page's first status call, so each test starts with that
    // call held unless it was planned.
    explicit LookTest(Look l) : window_(script_, l) {}
    // Every test ends with no error met unless it has said it expects some.
    void TearDown() override {
        if (!problems_expected_) {
            EXPECT_EQ(window_.problems(), std::vector<std::string>{}) << "the page met errors";
        }
    }
    std::string css(const std::string& selector, const std::string& property,
                    const std::string& pseudo = "") {
        return style(window_, selector, property, pseudo);
    }
    // One computed style the page should have.
    struct Rule {
        const char* selector;
        const char* property;
        std::string value;
    };
    // Each rule is its own expectation, naming its selector and property on failure, so one
    // mismatch does not hide the rest.
    void expect_styles(std::initializer_list<Rule> rules) {
        for (const Rule& r : rules)
            EXPECT_EQ(css(r.selector, r.property), r.value) << r.selector << " " << r.property;
    }
    // The element's box: [left, top, right, bottom] in CSS pixels.
    json box(const std::string& selector) {
        return window_.js("const r = document.querySelector(" + json(selector).dump() +
                          ").getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];");
    }

    // Must stay declared before `window_`: members are built in declaration order, and the window
    // keeps a reference to this script and routes the page's calls to it.
    Script script_;
    Window window_;
    // Set by a test that provokes an error on purpose, so TearDown skips its check.
    bool problems_expected_ = false;
};

class PageScheme : public LookTest, public ::testing::WithParamInterface<Palette> {
  protected:
    // Only the scheme varies; motion stays at its default.
    PageScheme() : LookTest({GetParam().dark, false}) {}
};

TEST_P(PageScheme, ThePaletteFollowsTheSystem) {
    const Palette& p = GetParam();
    // Answers the held first status call, which brings up the permission rows.
    ASSERT_TRUE(window_.answer("status", missing));
    // The update event shows `#update`, and the failing log export fills `#error`, so every
    // element styled below is on the page.
    window_.emit("update", {{"version", "0.5.1"}});
    script_.plan("export_logs", std::unexpected(std::string("No Downloads folder")));
    window_.click("logs");

    for (const auto& [name, value] :
         {std::pair{"--paper", p.paper}, std::pair{"--ink", p.ink}, std::pair{"--quiet", p.quiet},
          std::pair{"--accent", p.accent}}) {
        // A custom property is read by resolving it as an element's colour, so the result comes
        // back in the same computed form as the palette's values rather than as authored.
        const std::string probe = "const i = document.createElement('i'); i.style.color = 'var(" +
                                  std::string(name) +
                                  ")'; document.body.append(i); const c = getComputedStyle(i)"
                                  ".color; i.remove(); return c;";
        EXPECT_EQ(window_.js(probe), value) << name;
    }
    expect_styles({
        {":root", "color-scheme", "light dark"},
        {"body", "background-color", p.paper},
        {"body", "color", p.ink},
        {"h1", "color", p.ink},
        {"#name", "color", p.quiet},
        {"[data-permission=screen_recording] span", "color", p.quiet},
        {"[data-permission=screen_recording] span:last-child", "color", green}, // allowed
        {"[data-permission=accessibility] span:last-child", "color", p.quiet},  // needed
        {"#primary", "background-color", p.ink},
        {"#primary", "color", p.paper},
        {"#update", "background-color", "rgba(0, 0, 0, 0)"},
        {"#update", "color", p.quiet},
        {"#logs", "background-color", "rgba(0, 0, 0, 0)"},
        {"#logs", "color", p.quiet},
        {"#error", "color", p.accent},
    });
    // The brand image picks its source through the `prefers-color-scheme: dark` source, so the URL
    // shows which scheme the engine applied.
    EXPECT_EQ(window_.js("return document.querySelector('.brand img').currentSrc;"),
              p.dark ? "shell://localhost/logo-dark.svg" : "shell://localhost/logo.svg");
}

TEST_P(PageScheme, TheConnectedMarkIsAGreenDotRaisedBeforeTheText) {
    ASSERT_TRUE(window_.answer("status", ready));
    for (const auto& [property, value] :
         {std::pair{"background-color", green}, std::pair{"width", "6px"},
          std::pair{"height", "6px"}, std::pair{"margin-right", "8px"}, std::pair{"top", "-2px"},
          std::pair{"border-top-left-radius", "50%"}, std::pair{"display", "inline-block"}})
        EXPECT_EQ(css("#state", property, "::before"), value) << property;
    // A setup message takes the state out of connected, and the dot goes with it.
    window_.emit("setup", {{"message", "Preparing this computer…"}});
    EXPECT_EQ(css("#state", "content", "::before"), "none");
}

TEST_P(PageScheme, KeyboardFocusDrawsTheAccentOutlineOutsideTheButton) {
    ASSERT_TRUE(window_.answer("status", ready));
    // Focus shows only in the active window; other tests' windows on the same display may take
    // that from this one, so the styles count only when read while it was active. Script focus
    // alone does not count as visible in this engine: the option asks for what the keyboard gets.
    json got;
    // Each try raises the window again and re-reads, since another test's window on the shared
    // display can take activity between tries.
    const bool read = window_.driver().wait_until([&] {
        gtk_window_present(window_.driver().shell().window());
        got = window_.js(
            "const b = document.getElementById('primary'); b.blur(); b.focus({focusVisible: "
            "true}); const s = getComputedStyle(b); return [document.hasFocus(), "
            "b.matches(':focus-visible'), s.outlineStyle, s.outlineWidth, s.outlineColor, "
            "s.outlineOffset];");
        // Only a read with `document.hasFocus()` true counts; `focusVisible: true` makes the focus
        // count as a keyboard one.
        return got.is_array() && got[0] == true;
    });
    ASSERT_TRUE(read) << "the window never became active";
    // Expected: active window, `:focus-visible` matched, a 2px solid accent outline 4px outside
    // the button.
    EXPECT_EQ(got, (json{true, true, "solid", "2px", GetParam().accent, "4px"}));
}

// The images as the engine draws them from the page's origin.
TEST_P(PageScheme, TheImagesDrawTheMarkInItsColours) {
    // Loads the file from the page's own origin, draws it onto a 128×128 canvas and returns its
    // natural size followed by one pixel's RGBA.
    const auto pixel = [&](const std::string& file, int x, int y) {
        return window_.js("const img = new Image(); img.src = '" + file +
                          "'; await img.decode(); const c = document.createElement('canvas'); "
                          "c.width = c.height = 128; const g = c.getContext('2d'); "
                          "g.drawImage(img, 0, 0, 128, 128); return [img.naturalWidth, "
                          "img.naturalHeight, ...g.getImageData(" +
                          std::to_string(x) + ", " + std::to_string(y) + ", 1, 1).data];");
    };
    // Point (64, 104) lies in the mark's base: opaque rgb(24, 25, 24) in the light logo, white in
    // the dark one.
    EXPECT_EQ(pixel("logo.svg", 64, 104), (json{128, 128, 24, 25, 24, 255})); // the base
    EXPECT_EQ(pixel("logo.svg", 2, 2), (json{128, 128, 0, 0, 0, 0}));
    EXPECT_EQ(pixel("logo-dark.svg", 64, 104), (json{128, 128, 255, 255, 255, 255}));
    // Only the icon's width is checked at (64, 3), as a guard that it decoded.
    EXPECT_EQ(pixel("icon.svg", 1, 1), (json{128, 128, 0, 0, 0, 0})); // outside the corner
    EXPECT_EQ(pixel("icon.svg", 64, 3)[0], 128);
}

// The icon's own style turns its square black and its mark white with a dark system. This engine
// draws an image in the light scheme whatever the page's, so the icon's markup is put into the
// page itself, its style adopted as a sheet (the page's policy refuses an inline style element).
TEST_P(PageScheme, TheIconsSquareFollowsTheSystemThroughItsOwnStyle) {
    // The icon's source comes straight from the source tree, not through the page.
    std::ifstream in(std::string(LANTERNFIELD_SOURCE_DIR) + "/web/icon.svg", std::ios::binary);
    const std::string icon{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Parses the icon, moves its style element into an adopted sheet, places the markup in the
    // page, reads three computed colours, then removes both so later reads in the same page see it
    // unchanged.
    const json got = window_.js(
        "const doc = new DOMParser().parseFromString(" + json(icon).dump() +
        ", 'image/svg+xml'); const style = doc.querySelector('style'); const sheet = new "
        "CSSStyleSheet(); sheet.replaceSync(style.textContent); style.remove(); "
        "document.adoptedStyleSheets = [sheet]; const svg = document.importNode("
        "doc.documentElement, true); document.body.append(svg); const got = ["
        "getComputedStyle(svg.querySelector('.square')).fill, "
        "getComputedStyle(svg.querySelector('.mark circle')).stroke, "
        "getComputedStyle(svg.querySelector('.mark path')).fill]; svg.remove(); "
        "document.adoptedStyleSheets = []; return got;");
    // Dark: a black square with a white mark; light: a white square with a mark of rgb(24, 25,
    // 24).
    const std::string square = GetParam().dark ? "rgb(0, 0, 0)" : "rgb(255, 255, 255)";
    const std::string mark = GetParam().dark ? "rgb(255, 255, 255)" : "rgb(24, 25, 24)";
    EXPECT_EQ(got, (json{square, mark, mark}));
}

// The window in the main states, written under the build folder. Each one shows the scheme's
// paper at its edge, so that a snapshot of the wrong scheme or of nothing fails.
TEST_P(PageScheme, ScreenshotsOfTheMainStates) {
    const Palette& p = GetParam();
    const std::filesystem::path folder(SCREENSHOT_DIR);
    // Saves the snapshot, reloads the PNG and checks the window's 420×460 size and that the
    // top-left pixel is the scheme's paper.
    const auto shoot = [&](const std::string& state) {
        const auto path = folder / ("page-" + std::string(p.scheme) + "-" + state + ".png");
        ASSERT_TRUE(window_.screenshot(path)) << path;
        const platform::shell::Ref<GdkTexture> texture(
            gdk_texture_new_from_filename(path.c_str(), nullptr));
        ASSERT_TRUE(texture) << path;
        EXPECT_EQ(gdk_texture_get_width(texture.get()), 420);
        EXPECT_EQ(gdk_texture_get_height(texture.get()), 460);
        // Four bytes per pixel, rows of 420 × 4 bytes.
        std::vector<guchar> pixels(420 * 460 * 4);
        gdk_texture_download(texture.get(), pixels.data(), 420 * 4); // B, G, R, A on this machine
        // Bytes 2, 1 and 0 of the first pixel are red, green and blue here, packed as 0xRRGGBB;
        // light paper must come out 0xf7f5f0.
        EXPECT_EQ(std::uint32_t(pixels[2]) << 16 | std::uint32_t(pixels[1]) << 8 | pixels[0],
                  p.paper_pixel)
            << state;
    };
    // The first status call is still held, so the page shows its checking state.
    shoot("checking");
    ASSERT_TRUE(window_.answer("status", json{{"connected", false},
                                              {"name", "studio-7"},
                                              {"running", false},
                                              {"signed_in", false}}));
    shoot("not-signed-in");
    // After 3000 ms the page must have made another status call, or the answer below finds none
    // held and the test stops.
    window_.advance(3000);
    ASSERT_TRUE(window_.answer("status", missing));
    // The handoff code makes `#code` appear alongside the permission rows.
    window_.emit("setup", {{"handoff", {{"code", "KXQRT-MWPLD"}}}});
    window_.advance(3000);
    ASSERT_TRUE(window_.answer("status", missing));
    shoot("permissions-code");
    // The click makes a `connect` call, held until answered; a status call must then be held for
    // `ready` to answer.
    window_.click("primary");
    ASSERT_TRUE(window_.answer("connect", nullptr));
    ASSERT_TRUE(window_.answer("status", ready));
    window_.emit("update", {{"version", "0.5.1"}});
    shoot("connected");
    window_.advance(3000);
    // A failed status answer puts its text in the error line.
    ASSERT_TRUE(window_.answer(
        "status", std::unexpected(std::string("The installed client could not report its state. "
                                              "Choose Connect to update it and continue setup."))));
    shoot("error");
}

INSTANTIATE_TEST_SUITE_P(Schemes, PageScheme, ::testing::Values(light, dark),
                         [](const auto& row) { return std::string(row.param.scheme); });

// The light scheme with motion left on.
class PageLook : public LookTest {
  protected:
    PageLook() : LookTest({}) {}
};

TEST_F(PageLook, TextAndColumnHaveTheirSizesAndSpacing) {
    ASSERT_TRUE(window_.answer("status", missing));
    // A code shown makes the column taller than the window.
    window_.emit("setup", {{"handoff", {{"code", "KX-42"}}}});

    // Values are computed ones: 13px × 1.5 gives the 19.5px line height, and −0.04em of 27px gives
    // −1.08px letter spacing.
    expect_styles({
        {"body", "margin", "0px"},
        {"body", "font-size", "13px"},
        {"body", "line-height", "19.5px"},
        {"body", "font-family",
         "Inter, -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif"},
        {"body", "-webkit-font-smoothing", "antialiased"},
        {"main", "box-sizing", "border-box"},
        {"#permissions", "box-sizing", "border-box"},
        {"#primary", "box-sizing", "border-box"},
        {"main", "min-height", "460px"}, // the window's height
        {"main", "padding", "36px 36px 28px"},
        {"main", "text-align", "center"},
        {".brand", "margin-bottom", "20px"},
        {"h1", "margin", "0px"},
        {"h1", "font-size", "27px"},
        {"h1", "font-weight", "550"},
        {"h1", "letter-spacing", "-1.08px"},
        {"#name", "margin", "6px 0px 0px"},
        {"#state", "margin", "24px 0px 18px"},
        {"#state", "max-width", "300px"},
        {"#permissions", "margin-bottom", "22px"},
        {"[data-permission=accessibility]", "margin", "0px"},
        {"[data-permission=accessibility]", "padding", "4px 0px"},
        {"[data-permission=accessibility]", "white-space", "nowrap"},
        {"#code", "font-size", "20px"},
        {"#code", "font-family", "ui-monospace, monospace"},
        {"#code", "letter-spacing", "1.6px"},
        {"#code", "margin", "-8px 0px 22px"},
    });

    // The column fills the window at least; with permissions and a code it is taller.
    const json column = box("main");
    // The column spans the whole 420px width of the window.
    EXPECT_EQ(column[0], 0);
    EXPECT_EQ(column[2], 420);
    EXPECT_GE(column[3].get<double>(), 460);
    // The 80px logo sits at left (420 − 80) / 2 = 170 and at top 36, the column's top padding.
    EXPECT_EQ(box(".brand img"), (json{170, 36, 250, 116})); // 80 × 80, centred
    const json block = box("#permissions");
    EXPECT_EQ(block[2].get<double>() - block[0].get<double>(), 260);
    const json row = box("[data-permission=accessibility]");
    // The label starts at the row's left edge and the value ends at its right, so the two sit at
    // opposite ends of the row.
    EXPECT_EQ(box("[data-permission=accessibility] span")[0], row[0]);
    EXPECT_EQ(box("[data-permission=accessibility] span:last-child")[2], row[2]);
}

TEST_F(PageLook, ButtonsFooterAndErrorLine) {
    // Before any status answer the button is disabled, at 0.4 opacity.
    EXPECT_EQ(css("#primary", "opacity"), "0.4"); // disabled until the first answer
    EXPECT_EQ(css("#primary", "cursor"), "default");
    ASSERT_TRUE(window_.answer("status", ready));
    window_.emit("update", {{"version", "0.5.1"}});
    // Enabled, it fades to full opacity.
    EXPECT_TRUE(window_.driver().wait_until([&] { return css("#primary", "opacity") == "1"; }));
    expect_styles({
        {"#primary", "cursor", "pointer"},
        {"#primary", "border-top-width", "0px"},
        {"#primary", "border-radius", "6px"},
        {"#primary", "padding", "10px 18px"},
        {"#primary", "font-family", css("body", "font-family")},
        {"#primary", "font-size", "13px"},
        {"#primary", "transition", "opacity 0.15s"},
        {"#update", "padding", "8px"},
        {"#update", "border-radius", "6px"},
        {"#logs", "padding", "8px"},
        {"footer", "padding-top", "16px"},
        {"footer", "display", "flex"},
    });

    // The footer sits at the bottom of the column, its buttons in a row 8 px apart.
    EXPECT_EQ(box("footer")[3], 460 - 28);
    // The two footer buttons share a top and stand 8px apart.
    EXPECT_EQ(box("#logs")[0].get<double>() - box("#update")[2].get<double>(), 8);
    EXPECT_EQ(box("#logs")[1], box("#update")[1]);

    // 200 letters with no break point, longer than the 320px line.
    script_.plan("export_logs", std::unexpected(std::string(200, 'x')));
    window_.click("logs");
    // A word longer than the line breaks anywhere within 320 px.
    expect_styles({{"#error", "margin-top", "16px"},
                   {"#error", "max-width", "320px"},
                   {"#error", "overflow-wrap", "anywhere"}});
    const json error = box("#error");
    // No wider than 320px and taller than two lines, so the word broke across lines.
    EXPECT_LE(error[2].get<double>() - error[0].get<double>(), 320);
    EXPECT_GT(error[3].get<double>() - error[1].get<double>(), 19.5 * 2);

    // Two short lines of a script's error stay two lines.
    script_.plan("export_logs", std::unexpected(std::string("curl: (7) refused\ncatalog unread")));
    window_.click("logs");
    // The newline must reach the text unchanged before its height means anything.
    ASSERT_EQ(window_.js("return document.querySelector('#error').textContent"),
              "curl: (7) refused\ncatalog unread");
    const json lines = box("#error");
    // More than 1.5 lines of 19.5px, so the newline broke the line.
    EXPECT_GT(lines[3].get<double>() - lines[1].get<double>(), 19.5 * 1.5);
}

// A text without break points longer than the column, and where it shows.
struct LongTextCase {
    const char* name;
    const char* selector;
    // Puts the long text on the page through the window.
    std::function<void(Window&)> show;
};

class PageLongText : public LookTest, public ::testing::WithParamInterface<LongTextCase> {
  protected:
    PageLongText() : LookTest({}) {}
};

// The column is centred: were the page wider than the window, its left part would be out of
// reach. The text wraps inside the column instead, whole.
TEST_P(PageLongText, WrapsInsideTheColumn) {
    GetParam().show(window_);
    // Measures the page's scroll width against the window, the element's box, its own overflow and
    // how many line boxes its text takes.
    const json got =
        window_.js("const e = document.querySelector(" + json(GetParam().selector).dump() + R"js();
        const r = e.getBoundingClientRect();
        const text = document.createRange();
        text.selectNodeContents(e);
        return {page: document.documentElement.scrollWidth, window: innerWidth, left: r.left,
                right: r.right, overflow: e.scrollWidth - e.clientWidth,
                lines: text.getClientRects().length};
    )js");
    // The page must not scroll sideways, the element must lie within the window, and its text must
    // take at least two lines.
    EXPECT_LE(got["page"], got["window"]) << got;
    EXPECT_GE(got["left"], 0) << got;
    EXPECT_LE(got["right"], got["window"]) << got;
    EXPECT_LE(got["overflow"], 0) << got;
    EXPECT_GE(got["lines"], 2) << got;
}

// 66 letters with no break point; the cases double it or cut it to 40 as each element needs.
const std::string unbroken(66, 'm');

INSTANTIATE_TEST_SUITE_P(
    Texts, PageLongText,
    ::testing::Values(
        LongTextCase{"HostName", "#name",
                     [](Window& w) {
                         ASSERT_TRUE(w.answer(
                             "status",
                             json{{"name", unbroken}, {"signed_in", false}, {"connected", false}}));
                     }},
        LongTextCase{"Instructions", "#state",
                     [](Window& w) {
                         w.emit("setup", {{"handoff", {{"instructions", unbroken + unbroken}}}});
                     }},
        LongTextCase{"Code", "#code",
                     [](Window& w) {
                         w.emit("setup", {{"handoff", {{"code", unbroken.substr(0, 40)}}}});
                     }},
        LongTextCase{"UpdateVersion", "#update",
                     [](Window& w) {
                         w.emit("update", {{"version", "0.5.1+" + unbroken}});
                     }},
        LongTextCase{"Error", "#error",
                     [](Window& w) {
                         ASSERT_TRUE(w.answer("status", std::unexpected(unbroken + unbroken)));
                     }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PageLook, TheHiddenAttributeWinsOverEveryOtherRule) {
    // `missing` shows the accessibility row and leaves the administrator row out.
    ASSERT_TRUE(window_.answer("status", missing));
    // The rows are flex boxes by their own rule; the one not needed is hidden all the same.
    expect_styles({{"[data-permission=accessibility]", "display", "flex"},
                   {"[data-permission=administrator]", "display", "none"},
                   {"#update", "display", "none"},
                   {"#code", "display", "none"}});
    // Hiding `main` itself must override its own display rule too.
    window_.js("document.querySelector('main').hidden = true; return null;");
    EXPECT_EQ(css("main", "display"), "none");
}

struct MotionCase {
    const char* name;
    bool reduced;
    const char* duration;
};

class PageMotion : public LookTest, public ::testing::WithParamInterface<MotionCase> {
  protected:
    // Only the motion preference varies; the scheme stays light.
    PageMotion() : LookTest({false, GetParam().reduced}) {}
};

TEST_P(PageMotion, ButtonsFadeUnlessTheSystemAsksForLessMotion) {
    // Confirms the engine took the toolkit setting before the styles below are read.
    EXPECT_EQ(window_.js("return matchMedia('(prefers-reduced-motion: reduce)').matches;"),
              GetParam().reduced);
    // With reduced motion the transition becomes `none` over 0s, otherwise `opacity` over 0.15s.
    for (const char* id : {"#primary", "#logs"}) {
        EXPECT_EQ(css(id, "transition-duration"), GetParam().duration) << id;
        EXPECT_EQ(css(id, "transition-property"), GetParam().reduced ? "none" : "opacity") << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Preferences, PageMotion,
                         ::testing::Values(MotionCase{"Normal", false, "0.15s"},
                                           MotionCase{"Reduced", true, "0s"}),
                         [](const auto& row) { return std::string(row.param.name); });

// An unreadable file yields an empty text, which the caller treats as a failure.
std::string web_file(const std::string& name) {
    std::ifstream in(std::string(LANTERNFIELD_SOURCE_DIR) + "/web/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(PageLook, TheImagesAreWellFormedSvgWithTheirViewBox) {
    // Reports whether the parser found no error, and the root's namespace, name and `viewBox`.
    const auto parse = [&](const std::string& text) {
        return window_.js("const doc = new DOMParser().parseFromString(" + json(text).dump() +
                          ", 'image/svg+xml'); const root = doc.documentElement; return ["
                          "doc.getElementsByTagName('parsererror').length === 0, root.namespaceURI"
                          ", root.localName, root.getAttribute('viewBox')];");
    };
    for (const char* name : {"logo.svg", "logo-dark.svg", "icon.svg"}) {
        const std::string text = web_file(name);
        ASSERT_FALSE(text.empty()) << name;
        EXPECT_EQ(parse(text), (json{true, "http://www.w3.org/2000/svg", "svg", "0 0 128 128"}))
            << name;
    }
    // A malformed document must yield false, so the check above can fail at all.
    EXPECT_EQ(parse("<svg xmlns='http://www.w3.org/2000/svg'><g></svg>")[0], false);
}

TEST_F(PageLook, TheDocumentHasItsStructureAtLoad) {
    const json got = window_.js(R"js(
        const q = (s) => document.querySelector(s);
        const ids = [...q("main").children].map((e) => e.localName + (e.id ? "#" + e.id : ""));
        return [document.documentElement.lang, document.characterSet,
                q("meta[name=viewport]").content, document.title,
                q("link[rel=icon]").getAttribute("href"), q("link[rel=icon]").type,
                q("link[rel=stylesheet]").getAttribute("href"), q("script").getAttribute("src"),
                q("script").defer, ids,
                q("picture.brand source").getAttribute("srcset"), q("picture.brand source").media,
                q("picture.brand img").alt, q("#state").getAttribute("role"),
                q("#state").getAttribute("aria-live"), q("#error").getAttribute("role"),
                [...document.querySelectorAll("[data-permission]")].map((p) =>
                    [p.dataset.permission, p.firstElementChild.textContent, p.children.length]),
                [...document.querySelectorAll("footer button.text")].map((b) => b.id)];
    )js");
    // Expected: the language, charset, viewport, title, icon, stylesheet and deferred script, the
    // column's children in order, the dark logo source, the empty alt, the live regions, the three
    // permission rows of two children each, and the two footer text buttons.
    EXPECT_EQ(got, json::parse(R"json([
        "en", "UTF-8", "width=device-width, initial-scale=1", "Lanternfield", "icon.svg",
        "image/svg+xml", "app.css", "app.js", true,
        ["picture", "h1", "p#name", "p#state", "div#permissions", "p#code", "button#primary",
         "p#error", "footer"],
        "logo-dark.svg", "(prefers-color-scheme: dark)", "", "status", "polite", "alert",
        [["screen_recording", "Screen Recording", 2], ["accessibility", "Accessibility", 2],
         ["administrator", "Apps run as administrator", 2]],
        ["update", "logs"]])json"));
}

TEST_F(PageLook, ItLoadsCleanUnderTheAppsPolicyAndAViolationWouldShow) {
    // Waits until the logo has loaded so that a refused image would already have been reported.
    ASSERT_TRUE(window_.driver().wait_until([&] {
        return window_.js("const img = document.querySelector('.brand img'); "
                          "return img.complete && img.naturalWidth > 0;") == true;
    }));
    EXPECT_EQ(window_.problems(), std::vector<std::string>{});
    // The same watch sees a request the policy refuses.
    problems_expected_ = true;
    // An image from another origin, which the app's policy refuses as an `img-src` violation.
    window_.js("const img = new Image(); img.src = 'https://cloud.lanternfield.example/x.png'; "
               "document.body.append(img); return null;");
    ASSERT_TRUE(window_.driver().wait_until([&] { return !window_.problems().empty(); }));
    const std::string first = window_.problems().front();
    EXPECT_TRUE(first.starts_with("policy: img-src")) << first;
}

} // namespace

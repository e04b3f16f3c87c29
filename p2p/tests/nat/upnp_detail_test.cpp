// The UPnP client's text handling: URLs, tags, SSDP replies, what a reply may point at, and the
// SOAP text it sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/nat/upnp_client.h"

namespace libvell::upnp_detail {
namespace {

// Pins the exact strings, choices and refusals of the text helpers behind a UPnP port mapping. The
// strings follow one path: an SSDP reply yields a location, the location is accepted or refused, a
// device description yields a service type and control URL, and those go into the SOAP body and
// headers. Most tests walk a table and print the failing input. No state is shared between tests,
// so they can run alone and in any order.
TEST(UpnpDetail, ControlUrlResolution) {
    struct Case {
        const char* control;
        const char* base;
        const char* want;
    };
    // An empty base is built from the host and port arguments; a given base replaces both, hence
    // 49000 and not 5000. One slash joins the parts whether both sides bring one or neither does.
    // A relative path is appended to the whole base, so "up" stays, where standard URL resolution
    // would replace it.
    const Case cases[] = {
        {"", "http://10.0.0.1:80/", ""},
        {"HTTP://10.0.0.1:5000/ctl", "", "HTTP://10.0.0.1:5000/ctl"},
        {"ctl/IPConn", "", "http://10.0.0.1:5000/ctl/IPConn"},
        {"/ctl/IPConn", "", "http://10.0.0.1:5000/ctl/IPConn"},
        {"/ctl", "http://10.0.0.1:49000/", "http://10.0.0.1:49000/ctl"},
        {"ctl", "http://10.0.0.1:49000/up", "http://10.0.0.1:49000/up/ctl"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_control_url(c.control, c.base, "10.0.0.1", 5000), c.want) << c.control;
}

TEST(UpnpDetail, TagExtraction) {
    struct Case {
        const char* xml;
        const char* tag;
        const char* want;
    };
    // Unclosed elements and an opening tag cut off before its ">" give the same empty string as an
    // absent tag, so a caller can't tell these apart.
    const Case cases[] = {
        {"<a><controlURL> /ctl \r\n</controlURL></a>", "controlURL", "/ctl"},
        {"<CONTROLURL>/x</controlurl>", "controlURL", "/x"},
        {"<serviceType attr=\"1\">urn:x</serviceType>", "serviceType", "urn:x"},
        {"<controlURLs>/p</controlURL>", "controlURL", "/p"},  // a longer name matches too
        {"<controlURL>/open", "controlURL", ""},
        {"<controlURL", "controlURL", ""},
        {"<other>1</other>", "controlURL", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_xml_tag(c.xml, c.tag), c.want) << c.xml;
    // The last argument is the offset to search from. "<e>1</e>" fills offsets 0 to 7, so 3 is
    // already past the first opening tag and the next one found is the second element's.
    EXPECT_EQ(extract_xml_tag("<e>1</e><e>2</e>", "e", 3), "2");
}

TEST(UpnpDetail, WanServiceChoice) {
    auto svc = [](const std::string& type, const std::string& control) {
        return "<service><serviceType>" + type + "</serviceType>" +
               (control.empty() ? "" : "<controlURL>" + control + "</controlURL>") + "</service>";
    };
    const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
    const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    struct Case {
        std::string body;
        const char* type;  // nullptr: none chosen
        const char* control;
    };
    // The first usable service in document order wins, PPP or IP. One without a control URL, or
    // with a line break in its type, is passed over for a later one; the type ends up in a request
    // header. Matching ignores case, but the type comes back as the document spells it.
    const Case cases[] = {
        {"<serviceList>" + svc(ppp, "/ppp") + svc(ip2, "/ip2") + "</serviceList>", ppp.c_str(),
         "/ppp"},
        {svc(ip1, "") + svc(ip2, "/ip2"), ip2.c_str(), "/ip2"},
        {svc("URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION:1", "/x"),
         "URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION:1", "/x"},
        {svc(ip1 + "\r\nX: 1", "/evil") + svc(ip1, "/ok"), ip1.c_str(), "/ok"},
        {svc("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"), nullptr, nullptr},
        {"<service><serviceType>" + ip1 + "</serviceType><controlURL>/open", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const auto got = choose_wan_service(c.body);
        if (c.type == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.body;
        } else {
            // ASSERT leaves the test here, because reading an empty optional below would be
            // undefined.
            ASSERT_TRUE(got.has_value()) << c.body;
            EXPECT_EQ(got->first, c.type);
            EXPECT_EQ(got->second, c.control);
        }
    }
}

TEST(UpnpDetail, SsdpLocationHeader) {
    struct Case {
        const char* reply;
        const char* want;  // nullptr: none
    };
    // Blanks and tabs are trimmed on both sides, and the value may run to the end of the reply
    // without a line break. A header holding only blanks counts as no location.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:5000/d.xml\r\nST: x\r\n\r\n",
         "http://10.0.0.1:5000/d.xml"},
        {"HTTP/1.1 200 OK\r\nLoCaTiOn:\t http://10.0.0.1/d.xml \t\r\n\r\n",
         "http://10.0.0.1/d.xml"},
        {"HTTP/1.1 200 OK\r\nlocation:http://10.0.0.1/end", "http://10.0.0.1/end"},
        {"HTTP/1.1 200 OK\r\nLOCATION:   \r\n\r\n", nullptr},
        {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", nullptr},
    };
    for (const Case& c : cases) {
        const auto got = ssdp_location(c.reply);
        if (c.want == nullptr)
            EXPECT_FALSE(got.has_value()) << c.reply;
        else
            EXPECT_EQ(got.value_or("<none>"), c.want) << c.reply;
    }
}

TEST(UpnpDetail, LocationMustBeTheReplyingLanHost) {
    const std::vector<network_utils::Ipv4Subnet> subnets = {
        {*IpAddress::parse("192.168.1.20"), *IpAddress::parse("255.255.255.0")},
        {*IpAddress::parse("127.0.0.1"), *IpAddress::parse("255.0.0.0")},
        {*IpAddress::parse("8.8.8.20"), *IpAddress::parse("255.255.255.0")},
    };
    struct Case {
        const char* location;
        const char* source;
        bool allowed;
    };
    const Case cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", true},
        {"http://192.168.1.1/rootDesc.xml", "192.168.1.1", true},
        {"http://192.168.1.2:5000/rootDesc.xml", "192.168.1.1", false},  // another host
        {"http://gateway.lan:5000/rootDesc.xml", "192.168.1.1", false},  // a name
        {"https://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", false},
        {"http://10.9.9.1:5000/rootDesc.xml", "10.9.9.1", false},  // not one of our subnets
        {"http://127.0.0.1:5000/rootDesc.xml", "127.0.0.1", false},
        {"http://8.8.8.8:5000/rootDesc.xml", "8.8.8.8", false},  // public
    };
    for (const Case& c : cases)
        EXPECT_EQ(location_allowed(c.location, *IpAddress::parse(c.source), subnets), c.allowed)
            << c.location << " from " << c.source;
}

TEST(UpnpDetail, SoapTextIsEscapedAndHeaderSafe) {
    // The ampersand must not be escaped after the other characters: "<" would become "&lt;" and
    // then "&amp;lt;".
    EXPECT_EQ(xml_escape("a&b<c>\"d'e"), "a&amp;b&lt;c&gt;&quot;d&apos;e");
    const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    // The argument XML goes in unchanged while the service type is escaped, so whoever builds the
    // arguments must escape their values first.
    const std::string body = soap_body("AddPortMapping", type, "<NewProtocol>TCP</NewProtocol>");
    EXPECT_EQ(body,
              "<?xml version=\"1.0\"?>\r\n<s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
              "<NewProtocol>TCP</NewProtocol></u:AddPortMapping></s:Body></s:Envelope>");
    EXPECT_EQ(soap_headers("GetExternalIPAddress", type),
              "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: "
              "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"\r\n");
    EXPECT_NE(soap_body("A", "x\"><evil/>", "").find("xmlns:u=\"x&quot;&gt;&lt;evil/&gt;\""),
              std::string::npos);
    EXPECT_TRUE(is_header_safe(type));
    EXPECT_FALSE(is_header_safe(type + "\r\nX-Injected: 1"));
    // The explicit length keeps the NUL and the "b"; built from the bare literal, the string would
    // end at "a" and the check would never see the NUL.
    EXPECT_FALSE(is_header_safe(std::string("a\0b", 3)));
}

TEST(UpnpDetail, ConflictPortsCoverTheDynamicRange) {
    uint16_t low = 65535, high = 0;
    for (int i = 0; i < 20000; ++i) {
        const uint16_t p = random_conflict_port();
        low = std::min(low, p);
        high = std::max(high, p);
    }
    // The range 49152 to 65535 holds 16384 ports. With even draws, the chance that 20000 of them
    // all miss the lowest 48 is below one in 10^25, so the bounds don't make the test flaky.
    EXPECT_GE(low, 49152);
    EXPECT_LT(low, 49200);
    EXPECT_GT(high, 65480);
}

TEST(UpnpDetail, LocalAddressTowardAHost) {
    EXPECT_EQ(local_address_toward("127.0.0.1", 1900), "127.0.0.1");
    // The name must give the IPv4 loopback address, even on a machine where it also resolves to
    // ::1.
    EXPECT_EQ(local_address_toward("localhost", 1900), "127.0.0.1");
    EXPECT_EQ(local_address_toward("", 1900), "");
}

}  // namespace
}  // namespace libvell::upnp_detail

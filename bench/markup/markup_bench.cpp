// The markup tree beside bare libxml2 on the same bytes:
// - one device document: build, save and load through XNode, against
//   xmlReadMemory + xmlFreeDoc of the saved text;
// - a tree of 100000 nodes: XNodeIO::toXml against xmlDocDumpMemory of the
//   same document.

#include <benchmark/benchmark.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "xml_xml2doc.h"
#include "xml_xnode.h"
#include "xml_xnodeio.h"

using NS_XML::XNode;

namespace {

// Makes the small document that every device benchmark works on: four children covering text and
// integer values. The device benchmarks time building, saving and loading separately and then as
// one round trip, and the libxml2 reference parses the text that deviceText saves from the same
// tree. The 100k benchmarks use the tree from buildLarge instead, once through XNodeIO and once
// through libxml2's serialiser.
void buildDevice(XNode& doc)
{
    doc.addChild("Name", std::string("Front door, building 7"));
    doc.addChild("Id", 1048577);
    doc.addChild("Type", 3);
    doc.addChild("Status", 801);
}

std::string deviceText()
{
    XNode doc("root");
    buildDevice(doc);
    // The buffer is released on return, so the text is copied out with its explicit size and needs
    // no terminating zero.
    GUniqueBuf b = doc.save();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

void BM_DeviceBuild(benchmark::State& state)
{
    for (auto _ : state) {
        XNode doc("root");
        buildDevice(doc);
        benchmark::DoNotOptimize(doc);
    }
}

void BM_DeviceBuildSave(benchmark::State& state)
{
    for (auto _ : state) {
        XNode doc("root");
        buildDevice(doc);
        GUniqueBuf b = doc.save();
        benchmark::DoNotOptimize(b.data());
    }
}

void BM_DeviceLoad(benchmark::State& state)
{
    const std::string text = deviceText();
    for (auto _ : state) {
        // A new tree for each pass, so its destruction is timed as well, matching the xmlFreeDoc
        // in the reference.
        XNode doc("");
        const bool ok = doc.load(GBufView(text.data(), text.size()));
        benchmark::DoNotOptimize(ok);
    }
}

void BM_DeviceBuildSaveLoad(benchmark::State& state)
{
    for (auto _ : state) {
        XNode doc("root");
        buildDevice(doc);
        GUniqueBuf b = doc.save();
        XNode back("");
        const bool ok = back.load(b.view());
        benchmark::DoNotOptimize(ok);
    }
}

// Reference: libxml2 alone parsing and freeing the same bytes (same options).
void BM_RefXmlReadMemoryFree(benchmark::State& state)
{
    const std::string text = deviceText();
    NS_XML::Xml2Doc::silenceThread();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                      NS_XML::Xml2Doc::parseOptions());
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
}

// 100000 nodes: 1000 devices of 4 texts and a few attributes, under arrays.
void buildLarge(XNode& root)
{
    XNode& list = root.addArray("devices");
    for (int i = 0; i < 1000; ++i) {
        XNode& d = list.addArrayItem();
        d.setAttribute("seq", std::to_string(i));
        // Each group is 4 nodes with its three children, so 24 groups give 96; the three children
        // below and the item itself make 100 per device.
        for (int k = 0; k < 24; ++k) {
            XNode& g = d.addChild("group");
            // The ampersand and angle bracket make the serialisers escape text, not just copy it.
            g.addChild("Name", std::string("Door & gate <") + std::to_string(k) + ">");
            // Stays unique because k is below 100: device 2, group 5 gets 205.
            g.addChild("Id", i * 100 + k);
            g.addChild("Status", 801);
        }
        d.addChild("Tail", std::string("end"));
        d.addChild("Note", std::string("ok"));
        d.addChild("Last", 1);
    }
}

// Counts the node itself plus its subtrees, so a leaf gives 1. The recursion goes only as deep as
// the tree.
size_t countNodes(const XNode& n)
{
    size_t c = 1;
    for (const XNode& ch : n) c += countNodes(ch);
    return c;
}

void BM_ToXml100k(benchmark::State& state)
{
    XNode root("root");
    buildLarge(root);
    state.counters["nodes"] = static_cast<double>(countNodes(root));
    size_t bytes = 0;
    for (auto _ : state) {
        GUniqueBuf b = NS_XML::XNodeIO::toXml(root);
        bytes = b.size();
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// Reference: libxml2's own serialiser on the same document.
void BM_RefXmlDocDumpMemory100k(benchmark::State& state)
{
    XNode root("root");
    buildLarge(root);
    GUniqueBuf b = NS_XML::XNodeIO::toXml(root);
    NS_XML::Xml2Doc::silenceThread();
    // Parsed once ahead of the loop, so that only the dump is timed; the tree is reused by every
    // pass and freed after the last.
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), nullptr, nullptr,
                                  NS_XML::Xml2Doc::parseOptions());
    size_t bytes = 0;
    for (auto _ : state) {
        xmlChar* out = nullptr;
        int size = 0;
        xmlDocDumpMemory(doc, &out, &size);
        bytes = static_cast<size_t>(size);
        benchmark::DoNotOptimize(out);
        // xmlDocDumpMemory allocates a new buffer on each call and leaves it to the caller, so
        // without this every pass would leak a whole document.
        xmlFree(out);
    }
    xmlFreeDoc(doc);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

} // namespace

BENCHMARK(BM_DeviceBuild)->Iterations(100000);
BENCHMARK(BM_DeviceBuildSave)->Iterations(100000);
BENCHMARK(BM_DeviceLoad)->Iterations(100000);
BENCHMARK(BM_DeviceBuildSaveLoad)->Iterations(100000);
BENCHMARK(BM_RefXmlReadMemoryFree)->Iterations(100000);
BENCHMARK(BM_ToXml100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefXmlDocDumpMemory100k)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Recordings for the playback engine's tests, made with the ffmpeg command-line tool: the kinds
// the engine takes (H.264, AAC, a timed-text track) and the kinds it must refuse.
#pragma once

#include "peer.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace demuxtest {

struct FixtureShape {
    const char* szName;     // file name, with the container's extension
    const char* szVideo;    // video encoder, or "" for none
    const char* szAudio;    // audio encoder, or "" for none
    bool bText;             // a mov_text track from an SRT file
    int nSeconds;
};

// The directory the fixtures of this test binary go to: made once, removed at exit.
struct FixtureDir {
    std::string szPath;
    FixtureDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "demux-fixtures-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        szPath = tmpl;
        std::ofstream(szPath + "/text.srt") << "1\n00:00:00,000 --> 00:00:01,000\n2:Quarno QUARNO_1080P\n\n"
                                               "2\n00:00:01,000 --> 00:00:02,000\nsecond sample\n\n";
    }
    ~FixtureDir() {
        std::error_code ec;
        if (!szPath.empty()) std::filesystem::remove_all(szPath, ec);
    }
};

inline const std::string& fixture_dir() {
    static const FixtureDir dir;
    return dir.szPath;
}

// Makes the file (once per binary) and returns its path; "" when ffmpeg failed.
inline std::string make_fixture(const FixtureShape& s) {
    const std::string out = fixture_dir() + "/" + s.szName;
    if (std::filesystem::exists(out)) return out;
    const std::string t = std::to_string(s.nSeconds);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    int nInputs = 0;
    std::vector<std::string> maps;
    if (*s.szVideo != '\0') {
        args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=" + t});
        maps.insert(maps.end(), {"-map", std::to_string(nInputs++) + ":v"});
    }
    if (*s.szAudio != '\0') {
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=16000:duration=" + t});
        maps.insert(maps.end(), {"-map", std::to_string(nInputs++) + ":a"});
    }
    if (s.bText) {
        args.insert(args.end(), {"-i", fixture_dir() + "/text.srt"});
        maps.insert(maps.end(), {"-map", std::to_string(nInputs++) + ":s"});
    }
    args.insert(args.end(), maps.begin(), maps.end());
    if (*s.szVideo != '\0') {
        args.insert(args.end(), {"-c:v", s.szVideo, "-g", "10"});
        if (std::string(s.szVideo) == "libx264") args.insert(args.end(), {"-preset", "ultrafast"});
    }
    if (*s.szAudio != '\0') args.insert(args.end(), {"-c:a", s.szAudio, "-ac", "1", "-b:a", "32k"});
    if (s.bText) args.insert(args.end(), {"-c:s", "mov_text"});
    args.insert(args.end(), {"-t", t, out});
    const RunResult r = run(args, 60);
    if (r.nExit != 0) {
        std::filesystem::remove(out);
        return {};
    }
    return out;
}

// Packets per kind, read with the media library on its own: what the engine must count.
struct PacketCounts {
    int nVideo = 0;
    int nAudio = 0;
    int nOther = 0;
    int total() const { return nVideo + nAudio + nOther; }
};

inline PacketCounts count_packets(const std::string& path) {
    PacketCounts c;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) != 0) return c;
    avformat_find_stream_info(in, nullptr);
    AVPacket* pkt = av_packet_alloc();
    int nFirstAudio = -1;
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && nFirstAudio < 0) nFirstAudio = static_cast<int>(i);
    while (av_read_frame(in, pkt) >= 0) {
        const auto type = in->streams[pkt->stream_index]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO) ++c.nVideo;
        else if (pkt->stream_index == nFirstAudio) ++c.nAudio;
        else ++c.nOther;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    return c;
}

} // namespace demuxtest

// FLAC decoding through BASS_StreamCreateFile + BASS_ChannelGetData against
// a plain libavcodec loop (demux, decode, interleave to float) of the same
// file. Compare the two times: the layer should cost at most 1.10 times the
// plain loop.

#include "platform/audio/bass.h"
#include "platform/lib/ffmpeg/CodecContext.h"
#include "platform/lib/ffmpeg/FormatContext.h"
#include "platform/lib/ffmpeg/Frame.h"
#include "platform/lib/ffmpeg/Packet.h"
#include "tests/support/AudioFixtures.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kFrames = kRate * 60;

const std::string& FlacFile()
{
    // Made on the first call only; both benchmarks call this before their timed loops, so encoding
    // is never measured.
    static const std::string path = AudioFixtures::Make(AudioFixtures::Format::Flac, kRate, 2, kFrames);
    return path;
}

void LayerDecode(benchmark::State& state)
{
    const std::string& path = FlacFile();
    // 16384 floats are the 65536 bytes asked for below; change both together.
    std::vector<float> buffer(16384);
    for (auto _ : state) {
        const HSTREAM stream
            = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        if (!stream) {
            state.SkipWithError("the layer could not open the file");
            return;
        }
        size_t frames = 0;
        DWORD n;
        // The error value is tested by itself because, being unsigned, it would pass n > 0. A
        // stereo float frame takes 8 bytes, so a full read is 8192 frames.
        while ((n = BASS_ChannelGetData(stream, buffer.data(), 65536)) != 0xFFFFFFFFu && n > 0) {
            frames += n / 8;
        }
        BASS_StreamFree(stream);
        benchmark::DoNotOptimize(frames);
    }
    // Each iteration decodes 60 s of audio, and the rate divides by processor time: 60 s decoded
    // in 0.1 s gives 600.
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(kFrames) / kRate * state.iterations(), benchmark::Counter::kIsRate);
}

void PlainLibavcodec(benchmark::State& state)
{
    const std::string& path = FlacFile();
    std::vector<float> interleaved;
    for (auto _ : state) {
        AVFormatContext* raw = nullptr;
        if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
            state.SkipWithError("libavformat could not open the file");
            return;
        }
        FormatContext format(raw);
        avformat_find_stream_info(raw, nullptr);
        const AVCodec* codec = nullptr;
        const int index = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        CodecContext context(codec);
        avcodec_parameters_to_context(context.get(), raw->streams[index]->codecpar);
        avcodec_open2(context.get(), codec, nullptr);
        Packet packet;
        Frame frame;
        size_t frames = 0;
        auto drain = [&] {
            // One packet may give several frames or none, so this receives until the decoder wants
            // more input or has ended.
            while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
                const int chans = frame->ch_layout.nb_channels;
                interleaved.resize(static_cast<size_t>(frame->nb_samples) * chans);
                // Right only for packed 16-bit samples, where the first plane holds all channels
                // interleaved; planar or wider samples would be misread.
                const auto* in = reinterpret_cast<const int16_t*>(frame->extended_data[0]);
                for (size_t i = 0; i < interleaved.size(); ++i) {
                    // Scales to -1.0 up to just under 1.0: -32768 becomes -1.0 and 16384 becomes
                    // 0.5.
                    interleaved[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
                }
                frames += frame->nb_samples;
                benchmark::DoNotOptimize(interleaved.data());
                av_frame_unref(frame.get());
            }
        };
        while (av_read_frame(raw, packet.get()) >= 0) {
            if (packet->stream_index == index) {
                avcodec_send_packet(context.get(), packet.get());
                drain();
            }
            // Releases skipped packets too, before the next read fills the packet again.
            av_packet_unref(packet.get());
        }
        // A null packet marks the end of input, so the decoder hands out the frames it still
        // holds.
        avcodec_send_packet(context.get(), nullptr);
        drain();
        benchmark::DoNotOptimize(frames);
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(kFrames) / kRate * state.iterations(), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(PlainLibavcodec)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Runs between two runs of the plain loop; how far those two differ shows how much the machine's
// speed drifted meanwhile.
BENCHMARK(LayerDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PlainLibavcodec)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();

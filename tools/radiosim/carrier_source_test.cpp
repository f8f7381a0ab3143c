#include "tools/radiosim/carrier_source.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <vector>

#include "common/test_ports.hpp"
#include "common/testing.hpp"
#include "tools/radiosim/plain_radio.hpp"

namespace tools::radiosim {
namespace {

Frame FrequencyCommand(uint16_t cmd, uint32_t receiver, uint64_t tenthsOfHz) {
  Frame f;
  f.cmd = cmd;
  f.address = receiver;
  Put32(f.payload, static_cast<uint32_t>(tenthsOfHz));
  Put32(f.payload, static_cast<uint32_t>(tenthsOfHz >> 32));
  return f;
}

// The instantaneous frequency between samples k and k+1, in Hz.
double FrequencyAt(const CarrierSource& s, uint8_t receiver, uint64_t k) {
  const auto turn = s.Sample(receiver, k + 1) / s.Sample(receiver, k);
  return std::arg(turn) * s.Config().rateHz / (2 * std::numbers::pi);
}

TEST(CarrierSource, EachReceiverHearsTheCarrierAtItsOwnTuning) {
  CarrierSource s(CarrierConfig{.carrierHz = 7'100'000, .startHz = 7'099'000});
  EXPECT_NEAR(FrequencyAt(s, 0, 1000), 1000, 1e-6);
  s.Observe(FrequencyCommand(5, 1, 71'002'000));  // 7.1002 MHz: carrier 200 Hz below
  s.Observe(FrequencyCommand(7, 0, 70'000'000));  // another model's command: ignored
  s.Observe(FrequencyCommand(5, 9, 70'000'000));  // no such receiver
  s.Observe(FrequencyCommand(5, 2, 1));           // 0.1 Hz
  Frame shortCommand = FrequencyCommand(5, 3, 70'000'000);
  shortCommand.payload.resize(4);
  s.Observe(shortCommand);
  EXPECT_DOUBLE_EQ(s.TunedHz(0), 7'099'000);
  EXPECT_DOUBLE_EQ(s.TunedHz(1), 7'100'200);
  EXPECT_DOUBLE_EQ(s.TunedHz(2), 0.1);
  EXPECT_DOUBLE_EQ(s.TunedHz(3), 7'099'000);
  EXPECT_DOUBLE_EQ(s.OffsetHz(1), -200);
  // Far into a long run the phase is still exact.
  for (uint64_t k : {uint64_t{0}, uint64_t{48000} * 3600 * 5}) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(FrequencyAt(s, 0, k), 1000, 1e-3);
    EXPECT_NEAR(FrequencyAt(s, 1, k), -200, 1e-3);
  }
}

TEST(CarrierSource, TheModulationFollowsTheTone) {
  struct Case {
    const char* name;
    CarrierModulation modulation;
    double minAmp, maxAmp;  // of the envelope
    double minHz, maxHz;    // of the instantaneous frequency
  };
  // Carrier 1 kHz above the tuning, tone 1 kHz, AM depth 0.5, FM deviation 2.5 kHz.
  const Case cases[] = {
      {"plain", CarrierModulation::None, 0.1, 0.1, 1000, 1000},
      {"AM", CarrierModulation::Am, 0.05, 0.15, 1000, 1000},
      {"FM", CarrierModulation::Fm, 0.1, 0.1, -1500, 3500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarrierSource s;
    s.SetCarrier(1'901'000, c.modulation);
    double lowAmp = 1, highAmp = 0, lowHz = 1e9, highHz = -1e9;
    for (uint64_t k = 0; k < 480; ++k) {
      lowAmp = std::min(lowAmp, std::abs(s.Sample(0, k)));
      highAmp = std::max(highAmp, std::abs(s.Sample(0, k)));
      lowHz = std::min(lowHz, FrequencyAt(s, 0, k));
      highHz = std::max(highHz, FrequencyAt(s, 0, k));
    }
    EXPECT_NEAR(lowAmp, c.minAmp, 1e-3);
    EXPECT_NEAR(highAmp, c.maxAmp, 1e-3);
    // One sample of the tone's swing is 1/48 of its period: the extremes are met within 1 %.
    EXPECT_NEAR(lowHz, c.minHz, 30);
    EXPECT_NEAR(highHz, c.maxHz, 30);
  }
}

// A block from Fill is the samples SampleAt gives one by one, for every modulation, early and
// far into a long run, at the USB receiver's top rate and the network radios' lowest.
TEST(CarrierSource, FillGivesTheSamplesOfSampleAt) {
  for (CarrierModulation m : {CarrierModulation::None, CarrierModulation::Am, CarrierModulation::Fm,
                              CarrierModulation::Off}) {
    for (double rateHz : {48000.0, 3072000.0}) {
      for (double t : {0.0, 5 * 3600.0 + 0.123}) {
        SCOPED_TRACE(testing::Message() << int(m) << " at " << rateHz << " Hz from " << t << " s");
        CarrierSource s(CarrierConfig{.carrierHz = 1'901'234, .modulation = m});
        std::vector<std::complex<double>> block(4096);
        s.Fill(0, t, rateHz, block);
        double worst = 0;
        for (size_t k = 0; k < block.size(); ++k) {
          worst = std::max(worst, std::abs(block[k] - s.SampleAt(0, t + k / rateHz)));
        }
        // Far below one step of a 24-bit sample (1.2e-7 of full scale); five hours in, the
        // phases SampleAt reckons from the time are themselves good to some 1e-9 only.
        EXPECT_LT(worst, t == 0 ? 1e-12 : 2e-8);
      }
    }
  }
}

// Tuned further from the carrier than half the rate, a receiver hears nothing of it: the radio's
// filter keeps the band its rate holds, and the carrier would otherwise fold into it.
TEST(CarrierSource, FillKeepsACarrierBeyondTheBandOut) {
  for (double rateHz : {48000.0, 192000.0}) {
    SCOPED_TRACE(rateHz);
    CarrierSource s(CarrierConfig{.carrierHz = 1'901'000, .startHz = 1'901'000 - rateHz * 0.75});
    std::vector<std::complex<double>> block(4096, {1, 1});
    s.Fill(0, 0, rateHz, block);
    EXPECT_EQ(std::ranges::count(block, std::complex<double>{}), 4096);
    s.Observe(FrequencyCommand(5, 0, static_cast<uint64_t>((1'901'000 - rateHz * 0.4) * 10)));
    s.Fill(0, 0, rateHz, block);
    EXPECT_NEAR(std::abs(block[100]), 0.1, 1e-12);
  }
}

// The host's side of a plain link: its command socket on a port P, its stream socket on P + 1.
class PlainHost {
 public:
  explicit PlainHost(const Radio& radio) : radio_(radio) {
    const int port = ports_.First();
    for (int i = 0; i < 2; ++i) {
      fds_[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(port + i);
      EXPECT_EQ(::bind(fds_[i], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    const timeval limit{common::testing::kDeadline.count(), 0};
    ::setsockopt(fds_[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~PlainHost() {
    for (int fd : fds_) ::close(fd);
  }

  void Send(uint16_t cmd, uint32_t address, const Bytes& payload) {
    const Bytes d = EncodeFrame(Frame{radio_.Product(), cmd, address, 1, payload});
    sockaddr_in to = Loopback(radio_.CommandPort());
    ::sendto(fds_[0], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram of stream command cmd; empty after the deadline of a wait without one.
  Bytes Next(uint16_t cmd) {
    Bytes d(2048);
    for (;;) {
      const ssize_t n = ::recv(fds_[1], d.data(), d.size(), 0);
      if (n < 0) return {};
      if (n >= 10 && Get16(d, 2) == cmd) return Bytes(d.begin(), d.begin() + n);
    }
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
  }

  const Radio& radio_;
  common::testing::ReservedPorts ports_{2};
  int fds_[2] = {-1, -1};
};

int32_t Signed(const Bytes& d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(d[at + i]) << (8 * (4 - bytes + i));
  return static_cast<int32_t>(v) >> (8 * (4 - bytes));
}

// The mean frequency of the pairs after a 10-byte stream header, samples of bytes each.
double MeanHz(const Bytes& d, int bytes, double rateHz) {
  std::vector<std::complex<double>> x;
  for (size_t at = 10; at + 2 * bytes <= d.size(); at += 2 * bytes) {
    x.emplace_back(Signed(d, at, bytes), Signed(d, at + bytes, bytes));
  }
  std::complex<double> turn;
  for (size_t k = 1; k < x.size(); ++k) turn += x[k] * std::conj(x[k - 1]);
  return std::arg(turn) * rateHz / (2 * std::numbers::pi);
}

Bytes Tenths(double hz) {
  const auto t = static_cast<uint64_t>(hz * 10);
  Bytes b;
  Put32(b, static_cast<uint32_t>(t));
  Put32(b, static_cast<uint32_t>(t >> 32));
  return b;
}

// A link of the test's own: the commands given to it, the datagrams sent to it.
class TestLink {
 public:
  CarrierLink Link() {
    return CarrierLink{.commands =
                           [this] {
                             std::lock_guard l(mu_);
                             return commands_;
                           },
                       .send =
                           [this](const Bytes& d) {
                             std::lock_guard l(mu_);
                             sent_.push_back(d);
                             arrived_.notify_all();
                             return true;
                           }};
  }
  void Command(uint16_t cmd, Bytes payload) {
    std::lock_guard l(mu_);
    commands_.push_back(Frame{.cmd = cmd, .payload = std::move(payload)});
  }
  // The first datagram sent; empty when none came within 10 s.
  Bytes First() {
    std::unique_lock l(mu_);
    arrived_.wait_for(l, std::chrono::seconds(10), [&] { return !sent_.empty(); });
    return sent_.empty() ? Bytes{} : sent_.front();
  }

 private:
  std::mutex mu_;  // guards: commands_, sent_
  std::condition_variable arrived_;
  std::vector<Frame> commands_;
  std::vector<Bytes> sent_;
};

// The receive streams take the rate the host's start names, in each model's layout and rate
// codes: the carrier 1 kHz above the tuning is 1 kHz at that rate, and a code that names no
// rate leaves the first one.
TEST(CarrierStream, StreamsAtTheRateTheStartNames) {
  struct Case {
    const char* name;
    uint16_t product;
    size_t code;
    double rateHz;
  };
  const Case cases[] = {
      {"Fw93 at 768 kHz", 0xFF01, 4, 768000},
      {"Fw93, code 7", 0xFF01, 7, 48000},
      {"DDC30 at 192 kHz", kProductDDC30, 2, 192000},
      {"Okt at 384 kHz", kProductOkt, 3, 384000},
      {"DIZ2023 at 156.25 kHz", kProductDIZ2023, 2, 156250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CarrierModel model = CarrierModelOf(c.product);
    Bytes start(model.startSize, 0);
    auto put = [&](size_t at, size_t v) {
      start[at] = static_cast<uint8_t>(v);
      if (model.wide) start[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    put(model.channelsAt, 1);
    put(model.rateAt, c.code);
    if (model.enableAt) start[*model.enableAt] = 1;
    CarrierSource source(CarrierConfig{.carrierHz = 1'901'000});
    TestLink link;
    CarrierStream stream(link.Link(), model, source);
    link.Command(model.startCmd, start);
    stream.Start();
    const Bytes d = link.First();
    ASSERT_FALSE(d.empty());
    EXPECT_NEAR(MeanHz(d, 3, c.rateHz), 1000, 1);
    EXPECT_EQ(stream.RateHz(), c.rateHz);
  }
}

// The plain-link radios stream to the port after the host's: receive datagrams of their shape
// for the receivers the start asked for, each at its own tuning, until the stop; and, while the
// bandscope is on, series of bandscope packets with the carrier at its offset from the view.
TEST(CarrierStream, PlainModelsStreamTheirShapeToThePortAfterTheHosts) {
  struct Case {
    const char* name;
    uint16_t product;
    Bytes start;  // for two receivers
  };
  Bytes okt = {2, 0, 0, 0};
  okt.resize(12, 0xFF);
  Bytes diz(36, 0);
  Put16(diz, 2);
  diz.resize(50, 0);
  for (const Case& c : {Case{"okt", kProductOkt, okt}, Case{"diz2023", kProductDIZ2023, diz}}) {
    SCOPED_TRACE(c.name);
    const CarrierModel model = CarrierModelOf(c.product);
    auto radio = StartPlainRadio({.product = c.product});
    ASSERT_NE(radio, nullptr);
    CarrierSource source(CarrierConfig{
        .carrierHz = 1'901'000, .rateHz = model.rateHz, .frequencyCmd = model.frequencyCmd});
    CarrierStream stream(*radio, source);
    stream.Start();
    PlainHost host(*radio);
    host.Send(model.frequencyCmd, 1, Tenths(1'900'300));
    host.Send(1, 0, c.start);
    uint16_t count = 0;
    for (int i = 0; i < 40; ++i) {
      const Bytes d = host.Next(0xFFFE);
      ASSERT_EQ(d.size(), 1210u);
      EXPECT_EQ(Get16(d, 0), c.product);
      EXPECT_EQ(Get16(d, 4), 1200);
      if (i > 0) {
        EXPECT_EQ(Get16(d, 6), static_cast<uint16_t>(count + 1));
      }
      count = Get16(d, 6);
      EXPECT_EQ(d[8], 2);
      EXPECT_NEAR(MeanHz(d, 3, model.rateHz), d[9] == 0 ? 1000 : 700, 1) << int(d[9]);
    }

    // A view of the zone / 128 centred 101 kHz below the carrier.
    Bytes view = {1, 7, 0, 0};
    if (model.scopeFrequencyAt == 3) view.pop_back();
    const Bytes centre = Tenths(1'800'000);
    view.insert(view.end(), centre.begin(), centre.end());
    host.Send(model.scopeCmd, 0, view);
    const Bytes first = host.Next(0xFFFC);
    ASSERT_EQ(first.size(), 1034u);
    EXPECT_EQ(Get16(first, 6) % 16, 0);
    EXPECT_NEAR(MeanHz(first, 2, 2 * model.scopeHz / 128), 101'000, 100);
    EXPECT_EQ(stream.View().decimate, 7);

    // After the stop nothing more is sent: a retuning read after it marks where the stream is.
    host.Send(2, 0, Bytes(4, 0));
    auto retuned = [&](double hz) {
      host.Send(model.frequencyCmd, 0, Tenths(hz));
      return source.AwaitTuned(0, hz);
    };
    ASSERT_TRUE(retuned(1'900'100));
    const uint64_t sent = stream.Sent(), scope = stream.ScopeSent();
    ASSERT_TRUE(retuned(1'900'200));
    EXPECT_EQ(stream.Sent(), sent);
    EXPECT_EQ(stream.ScopeSent(), scope);
  }
}

}  // namespace
}  // namespace tools::radiosim

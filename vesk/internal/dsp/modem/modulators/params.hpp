#pragma once
// The modulators' parameter sets. Band edges of the sideband and digital sets are fractions of
// the lowest sample rate (Hz / rate); AM and NFM cut-offs and digital offsets are in Hz; taps
// are a count held as a float. The default LSB band lies at positive and the USB band at
// negative frequencies of the transmit baseband.

namespace vesk::dsp::modem::modulators {

struct AMParams {
  double FrequencyCutOff = 2700;  // Hz
  double IndexModulation = 1;
  double Taps = 800;
};

struct NFMParams {
  double FrequencyCutOff = 8500;  // Hz
  double Deviation = 6250;        // Hz
  double Taps = 800;
};

struct SSBParams {
  double Low = 0, High = 0;  // fractions of the rate
  double ModulationCoefficient = 1;
  double Taps = 800;
};

struct DIGParams {
  double Low = 0, High = 0;  // fractions of the rate
  double Offset = 0;         // Hz
  double Taps = 800;
  double ModulationCoefficient = 1;
};

struct Params {
  AMParams Am;
  NFMParams Nfm;
  SSBParams Lsb, Usb;
  DIGParams Digl, Digu;
};

// The defaults with the bands normalised by rateHz (48000 when that is not usable, logged).
Params NewParams(double rateHz);

}  // namespace vesk::dsp::modem::modulators

#include "ct/Legacy/DetectorCalibration.h"

#include "ct/Legacy/DetectorCalibrationSteps.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/RandomGenerator.h"
#include "host/lib/TypedImage.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace Ostrelan::CT
{
	namespace
	{
		using DetectorCalibrationSteps::kCategory;
		using DetectorCalibrationSteps::joined;

		// The synthetic acquisition: 100 dark frames, 200 frames with X-rays on, 100 dark frames.
		constexpr int kWidth = 992;
		constexpr int kHeight = 672;
		constexpr int kFrames = 400;
		constexpr int kFirstOn = 100;
		constexpr int kFirstOff = 300;
		constexpr double kDarkMean = 50.0;
		constexpr double kWhiteMean = 3500.0;
		constexpr double kNoise = 0.5;
		// Planted defects: a dead column and a dead pixel; pixels that lag for five frames after the X-rays
		// come on; pixels whose gain jumps by 5 % from frame 107 on.
		constexpr int kDeadColumn = 700;
		constexpr size_t kDeadPixel = 22222;
		constexpr size_t kFirstLagPixel = 66666;
		constexpr int kLagPixels = 5;
		constexpr int kLagFrames = 5;
		constexpr size_t kFirstJumpPixel = 66680;
		constexpr int kJumpPixels = 11;
		constexpr int kFirstJumpFrame = 107;
		constexpr double kJumpFactor = 1.05;

		/// Standard normal values by the polar method; each uniform value takes one 64-bit draw.
		class NormalSource
		{
		public:
			double next()
			{
				if (m_hasSpare)
				{
					m_hasSpare = false;
					return m_spare;
				}
				double u = 0.0, v = 0.0, s = 0.0;
				do
				{
					u = 2.0 * uniform() - 1.0;
					v = 2.0 * uniform() - 1.0;
					s = u * u + v * v;
				} while (s >= 1.0 || s == 0.0);
				const double factor = std::sqrt(-2.0 * std::log(s) / s);
				m_spare = v * factor;
				m_hasSpare = true;
				return u * factor;
			}

		private:
			/// A uniform value in [0, 1) from the top 53 bits of one draw (as the generator's own uniform reals).
			double uniform() { return double(m_generator() >> 11) * 0x1.0p-53; }

			Random::Generator m_generator{0};
			double m_spare = 0.0;
			bool m_hasSpare = false;
		};

		std::string frameName(int frame)
		{
			char name[32];
			std::snprintf(name, sizeof name, "frame%03d.raw", frame);
			return name;
		}

		bool isDead(size_t index) { return index % kWidth == size_t(kDeadColumn) || index == kDeadPixel; }

		/// Fills one frame: noise around the dark or white mean, then the planted defects.
		void fillFrame(int frame, NormalSource& normal, std::array<uint16_t, kLagPixels>& lastDarkLagValues, TypedImage<uint16_t>& image)
		{
			const bool on = frame >= kFirstOn && frame < kFirstOff;
			const double mean = on ? kWhiteMean : kDarkMean;
			uint16_t* values = image.pointer();
			const size_t n = image.size();
			for (size_t j = 0; j < n; ++j)
			{
				values[j] = uint16_t(mean + kNoise * normal.next());
				if (isDead(j))
					values[j] = 0;
			}
			for (int p = 0; p < kLagPixels; ++p)
			{
				uint16_t& value = values[kFirstLagPixel + size_t(p)];
				if (frame == kFirstOn - 1)
					lastDarkLagValues[size_t(p)] = value;
				const int c = frame - kFirstOn;
				if (c >= 0 && c <= kLagFrames)
					value = uint16_t(double(lastDarkLagValues[size_t(p)]) * (1.0 - c / double(kLagFrames)) + double(value) * c / double(kLagFrames));
			}
			if (frame >= kFirstJumpFrame)
				for (int p = 0; p < kJumpPixels; ++p)
				{
					uint16_t& value = values[kFirstJumpPixel + size_t(p)];
					value = uint16_t(double(value) * kJumpFactor);
				}
		}

		std::unique_ptr<TypedImage<unsigned char>> referenceMask()
		{
			auto maskImage = TypedImage<unsigned char>::create(kWidth, kHeight);
			TypedImage<unsigned char>& mask = *maskImage;
			for (size_t j = 0; j < mask.size(); ++j)
				mask[j] = isDead(j) ? 1 : 0;
			for (int p = 0; p < kLagPixels; ++p)
				mask[kFirstLagPixel + size_t(p)] = 1;
			for (int p = 0; p < kJumpPixels; ++p)
				mask[kFirstJumpPixel + size_t(p)] = 1;
			return maskImage;
		}

		bool saved(const MemImage& image, const std::string& file)
		{
			if (image.save(file))
				return true;
			LOG_ERROR(kCategory, "Could not write synthetic acquisition file " << file);
			return false;
		}
	}

	bool DetectorCalibration::writeSyntheticAcquisition(const std::string& folder)
	{
		reset();
		const std::string dark = joined(folder, "darkfield");
		const std::string white = joined(folder, "whitefield/01");
		const std::string full = joined(folder, "full_sequence");
		for (const std::string& sub : {dark, white, full})
			if (!Filesystem::Path(sub).exists() && !Filesystem::Directory(sub).createRecursive())
			{
				LOG_ERROR(kCategory, "Could not create the folder " << sub);
				return false;
			}

		NormalSource normal;
		std::array<uint16_t, kLagPixels> lastDarkLagValues{};
		TypedImage<uint16_t> image(kWidth, kHeight);
		// One frame at a time: generated, then written to its own folder and to the full sequence.
		for (int frame = 0; frame < kFrames; ++frame)
		{
			fillFrame(frame, normal, lastDarkLagValues, image);
			const bool on = frame >= kFirstOn && frame < kFirstOff;
			if (!saved(image, joined(on ? white : dark, frameName(frame))) || !saved(image, joined(full, frameName(frame))))
				return false;
		}
		return saved(*referenceMask(), joined(folder, "mask_reference.raw"));
	}
}

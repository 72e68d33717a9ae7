#pragma once

// Writes small DICOM files for the tests (and the fuzz corpus) with DCMTK, in Explicit VR Little Endian,
// and compresses them with DCMTK's encoders.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcrlerp.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <mutex>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace Ostrelan::Dicom::Testing
{
	/// One instance under construction.
	class TestInstance
	{
	public:
		explicit TestInstance(const std::string& sopClassUid)
		{
			static int counter = 0;
			set(DCM_SOPClassUID, sopClassUid);
			set(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.9.7777." + std::to_string(++counter));
		}

		DcmDataset& dataset() { return *m_file.getDataset(); }

		TestInstance& set(const DcmTag& tag, const std::string& value, DcmItem* item = nullptr)
		{
			(item ? *item : dataset()).putAndInsertString(tag, value.c_str());
			return *this;
		}

		/// Text stored as 16-bit words (DCMTK takes OW values only as words).
		TestInstance& setWords(const DcmTag& tag, std::string text)
		{
			if (text.size() % 2)
				text += ' ';
			std::vector<Uint16> words(text.size() / 2);
			for (size_t i = 0; i < words.size(); ++i)
				words[i] = Uint16(uint8_t(text[2 * i]) | (uint8_t(text[2 * i + 1]) << 8));
			dataset().putAndInsertUint16Array(tag, words.data(), words.size());
			return *this;
		}

		/// Grey pixels: 8 or 16 bits allocated, `values` holds rows × columns × frames samples (their low
		/// bits are stored). Number of Frames is written when frames > 1 or when asked to.
		TestInstance& setPixels(int rows, int columns, int frames, int bits, bool isSigned, const std::vector<int>& values,
								bool writeNumberOfFrames = false)
		{
			DcmDataset& d = dataset();
			d.putAndInsertUint16(DCM_Rows, Uint16(rows));
			d.putAndInsertUint16(DCM_Columns, Uint16(columns));
			d.putAndInsertUint16(DCM_BitsAllocated, Uint16(bits));
			d.putAndInsertUint16(DCM_BitsStored, Uint16(bits));
			d.putAndInsertUint16(DCM_HighBit, Uint16(bits - 1));
			d.putAndInsertUint16(DCM_PixelRepresentation, isSigned ? 1 : 0);
			d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
			d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
			if (frames > 1 || writeNumberOfFrames)
				d.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
			if (bits == 8)
			{
				std::vector<Uint8> bytes(values.size());
				for (size_t i = 0; i < values.size(); ++i)
					bytes[i] = Uint8(values[i] & 0xFF);
				d.putAndInsertUint8Array(DCM_PixelData, bytes.data(), bytes.size());
			}
			else
			{
				std::vector<Uint16> words(values.size());
				for (size_t i = 0; i < values.size(); ++i)
					words[i] = Uint16(values[i] & 0xFFFF);
				d.putAndInsertUint16Array(DCM_PixelData, words.data(), words.size());
			}
			return *this;
		}

		/// A new item appended to the sequence in `parent` (the dataset when null).
		DcmItem* appendItem(const DcmTag& sequence, DcmItem* parent = nullptr)
		{
			DcmItem* item = nullptr;
			(parent ? *parent : dataset()).findOrCreateSequenceItem(sequence, item, -2);
			return item;
		}

		/// Compresses the pixel data with DCMTK's encoder of the transfer syntax (JPEG, JPEG-LS, RLE; the
		/// parameters of each encoder's default when null). Save with the same syntax afterwards.
		bool compress(E_TransferSyntax syntax, const DcmRepresentationParameter* parameters = nullptr)
		{
			static std::once_flag once;
			std::call_once(once, [] {
				// Lossy JPEG keeps the stored values (by default the encoder would stretch the pixel range of
				// each image to the whole 8 bits).
				DJEncoderRegistration::registerCodecs(ECC_lossyYCbCr, EUC_default, OFFalse, 0, 0, 0, OFTrue, ESS_422, OFTrue,
													  OFFalse, 0, 0, 0.0, 0.0, 0, 0, 0, 0, OFFalse);
				DJLSEncoderRegistration::registerCodecs();
				DcmRLEEncoderRegistration::registerCodecs();
				// Unregistered at exit, so that the leak check sees no codec entries left behind.
				std::atexit([] {
					DJEncoderRegistration::cleanup();
					DJLSEncoderRegistration::cleanup();
					DcmRLEEncoderRegistration::cleanup();
				});
			});
			return dataset().chooseRepresentation(syntax, parameters).good() && dataset().canWriteXfer(syntax);
		}

		/// Pixel data as the given fragments of an encapsulated transfer syntax (after an empty offset
		/// table), whatever they hold: for syntaxes without an encoder and for damaged data.
		TestInstance& encapsulate(E_TransferSyntax syntax, const std::vector<std::vector<uint8_t>>& fragments)
		{
			auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
			sequence->insert(new DcmPixelItem(DCM_PixelItemTag));
			for (const std::vector<uint8_t>& bytes : fragments)
			{
				auto* fragment = new DcmPixelItem(DCM_PixelItemTag);
				fragment->putUint8Array(bytes.data(), Uint32(bytes.size()));
				sequence->insert(fragment);
			}
			auto* pixels = new DcmPixelData(DCM_PixelData);
			pixels->putOriginalRepresentation(syntax, nullptr, sequence);
			dataset().insert(pixels, true);
			return *this;
		}

		/// The fragments of compressed pixel data (after the offset table), as `compress` left them.
		std::vector<std::vector<uint8_t>> fragments()
		{
			std::vector<std::vector<uint8_t>> result;
			DcmElement* element = nullptr;
			dataset().findAndGetElement(DCM_PixelData, element);
			auto* pixels = dynamic_cast<DcmPixelData*>(element);
			E_TransferSyntax syntax = EXS_Unknown;
			const DcmRepresentationParameter* parameters = nullptr;
			DcmPixelSequence* sequence = nullptr;
			if (!pixels)
				return result;
			pixels->getCurrentRepresentationKey(syntax, parameters);
			if (pixels->getEncapsulatedRepresentation(syntax, parameters, sequence).bad() || !sequence)
				return result;
			for (unsigned long i = 1; i < sequence->card(); ++i)
			{
				DcmPixelItem* item = nullptr;
				Uint8* bytes = nullptr;
				if (sequence->getItem(item, i).good() && item->getUint8Array(bytes).good() && bytes)
					result.emplace_back(bytes, bytes + item->getLength());
			}
			return result;
		}

		bool save(const std::string& path, E_TransferSyntax syntax = EXS_LittleEndianExplicit)
		{
			return m_file.saveFile(path.c_str(), syntax).good();
		}

	private:
		DcmFileFormat m_file;
	};

	/// A fresh folder under the system's temporary folder, removed with everything in it.
	class ScratchFolder
	{
	public:
		ScratchFolder()
		{
			std::random_device device;
			m_path = std::filesystem::temp_directory_path() / ("ostrelan-dicom-" + std::to_string(device()) + "-" +
																 std::to_string(reinterpret_cast<uintptr_t>(this)));
			std::filesystem::create_directories(m_path);
		}
		~ScratchFolder()
		{
			std::error_code error;
			std::filesystem::remove_all(m_path, error);
		}
		ScratchFolder(const ScratchFolder&) = delete;
		ScratchFolder& operator=(const ScratchFolder&) = delete;

		std::string file(const std::string& name) const { return (m_path / name).string(); }
		std::string path() const { return m_path.string(); }

	private:
		std::filesystem::path m_path;
	};

	/// rows × columns × frames distinct values within the range of the pixel type.
	inline std::vector<int> rampValues(int count, int bits, bool isSigned)
	{
		const int low = isSigned ? -(1 << (bits - 1)) : 0;
		const int range = 1 << bits;
		std::vector<int> values(static_cast<size_t>(count));
		for (int i = 0; i < count; ++i)
			values[size_t(i)] = low + (i * 37 + 11) % range;
		return values;
	}
}

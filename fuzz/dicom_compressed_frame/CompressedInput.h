#pragma once

// The fuzz input of the compressed-pixel targets: a few header bytes that choose the layout, then the
// compressed data. Turned into a DICOM file whose pixel data is exactly that data, so that the fuzzer
// works on the decoders' input rather than on the file structure.
//
//   byte 0   transfer syntax: 0 JPEG baseline, 1 JPEG extended, 2 JPEG lossless, 3 JPEG-LS lossless,
//            4 JPEG-LS near-lossless, 5 RLE (modulo 6)
//   byte 1   bit 0: 16 bits allocated (else 8); bit 1: signed; bit 2: MONOCHROME1; bit 3: a rescale
//            (slope 1, intercept -1024); bit 4: a fractional rescale (slope 0.5)
//   byte 2   rows − 1 (modulo 64);  byte 3: columns − 1 (modulo 64)
//   byte 4   bits stored − 1 (modulo bits allocated)
//   byte 5   declared Number of Frames (multi-frame target only; 0 leaves it out)
//   then     the fragments: the whole rest (single frame), or each as a 2-byte little-endian length and
//            that many bytes (multi-frame; a short last fragment takes what is left)

#include "tests/host/dicom/DicomTestFiles.h"

#include "fuzz/common/FuzzSupport.h"
#include "host/dicom/DicomSeriesLoader.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::Fuzz
{
	struct CompressedInput
	{
		E_TransferSyntax syntax = EXS_JPEGProcess14SV1;
		int rows = 1, columns = 1, bits = 8, bitsStored = 8;
		bool isSigned = false, monochrome1 = false, rescale = false, fractional = false;
		int declaredFrames = 0;
		std::vector<std::vector<uint8_t>> fragments;

		/// False when the input is too short for its header.
		bool parse(const uint8_t* data, size_t size, bool multiFrame)
		{
			const size_t header = multiFrame ? 6 : 5;
			if (size < header)
				return false;
			const E_TransferSyntax syntaxes[] = {EXS_JPEGProcess1,   EXS_JPEGProcess2_4,      EXS_JPEGProcess14SV1,
												 EXS_JPEGLSLossless, EXS_JPEGLSLossy,         EXS_RLELossless};
			syntax = syntaxes[data[0] % 6];
			bits = (data[1] & 1) ? 16 : 8;
			isSigned = data[1] & 2;
			monochrome1 = data[1] & 4;
			rescale = data[1] & 8;
			fractional = data[1] & 16;
			rows = data[2] % 64 + 1;
			columns = data[3] % 64 + 1;
			bitsStored = data[4] % bits + 1;
			declaredFrames = multiFrame ? data[5] : 0;
			const uint8_t* p = data + header;
			const uint8_t* end = data + size;
			if (!multiFrame)
				fragments.emplace_back(p, end);
			else
				while (p < end)
				{
					size_t length = *p++;
					if (p < end)
						length |= size_t(*p++) << 8;
					const size_t take = std::min<size_t>(length, size_t(end - p));
					fragments.emplace_back(p, p + take);
					p += take;
				}
			for (std::vector<uint8_t>& fragment : fragments)
				if (fragment.size() % 2)
					fragment.push_back(0); // fragments have even lengths
			return true;
		}

		/// The DICOM file of the input, written to `path`.
		bool write(const std::string& path) const
		{
			Dicom::Testing::TestInstance instance("1.2.840.10008.5.1.4.1.1.12.1");
			DcmDataset& d = instance.dataset();
			d.putAndInsertUint16(DCM_Rows, Uint16(rows));
			d.putAndInsertUint16(DCM_Columns, Uint16(columns));
			d.putAndInsertUint16(DCM_BitsAllocated, Uint16(bits));
			d.putAndInsertUint16(DCM_BitsStored, Uint16(bitsStored));
			d.putAndInsertUint16(DCM_HighBit, Uint16(bitsStored - 1));
			d.putAndInsertUint16(DCM_PixelRepresentation, isSigned ? 1 : 0);
			d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
			d.putAndInsertString(DCM_PhotometricInterpretation, monochrome1 ? "MONOCHROME1" : "MONOCHROME2");
			if (declaredFrames > 0)
				d.putAndInsertString(DCM_NumberOfFrames, std::to_string(declaredFrames).c_str());
			if (rescale || fractional)
			{
				d.putAndInsertString(DCM_RescaleSlope, fractional ? "0.5" : "1");
				d.putAndInsertString(DCM_RescaleIntercept, "-1024");
			}
			instance.encapsulate(syntax, fragments);
			return instance.save(path, syntax);
		}

		/// The header bytes of this layout, for writing seeds.
		std::string headerBytes(int syntaxIndex, bool multiFrame) const
		{
			std::string h;
			h += char(syntaxIndex);
			h += char((bits == 16 ? 1 : 0) | (isSigned ? 2 : 0) | (monochrome1 ? 4 : 0) | (rescale ? 8 : 0) | (fractional ? 16 : 0));
			h += char(rows - 1);
			h += char(columns - 1);
			h += char(bitsStored - 1);
			if (multiFrame)
				h += char(declaredFrames);
			return h;
		}
	};

	/// The body both compressed-data targets share: parses the input, writes it as one file, loads it with
	/// the series loader and checks what every load must give. A refusal must say why and hand out no set;
	/// a set that is handed out must hold every declared frame (one when none is declared) in the declared size. Returns the set,
	/// or null where the input was not usable or was refused.
	inline std::unique_ptr<SharedImageSet> loadCompressed(const uint8_t* data, size_t size, bool multiFrame)
	{
		quietLogs();
		CompressedInput input;
		if (!input.parse(data, size, multiFrame))
			return nullptr;
		const std::string path = scratchFolder() + (multiFrame ? "/run.dcm" : "/frame.dcm");
		if (!input.write(path))
			return nullptr;
		Dicom::DicomSeriesLoader loader;
		loader.setFiles({path});
		loader.compute();
		std::unique_ptr<SharedImageSet> set = loader.takeOutput().extractFirstImage();
		if (!set)
		{
			if (loader.status() == Algorithm::Success || loader.errors().empty())
				std::abort();
			return nullptr;
		}
		const int frames = multiFrame && input.declaredFrames > 0 ? input.declaredFrames : 1;
		if (loader.status() != Algorithm::Success || set->size() != frames || size_t(frames) > input.fragments.size())
			std::abort();
		for (int f = 0; f < set->size(); ++f)
		{
			const MemImage* image = set->mem(f);
			if (!image || !image->data() || image->width() != input.columns || image->height() != input.rows)
				std::abort();
		}
		return set;
	}
}

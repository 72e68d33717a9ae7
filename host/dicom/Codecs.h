#pragma once

namespace Ostrelan::Dicom
{
	/// Makes DCMTK's decoders of compressed pixel data known to it: JPEG (baseline, extended, lossless),
	/// JPEG-LS and RLE. The first call registers them for the whole process and arranges their removal at
	/// exit; later calls do nothing. The IODs and the series loader call it themselves.
	void registerDecoders();
}

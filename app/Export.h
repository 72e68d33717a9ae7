#pragma once

#include <iosfwd>
#include <string>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::App
{
	struct Command;

	/// Whether the file name asks for an image file of another toolkit: ".nrrd" (NRRD) or ".mha"
	/// (MetaImage with the data in the same file), in any case.
	bool isImageExportFile(const std::string& file);

	/// Writes an image set as NRRD or MetaImage (by the file name's extension): a volume set as its first
	/// volume, placed in space by its world matrix (spacing, origin of the first voxel's centre and
	/// axis directions); a set of 2-D frames as one 3-D stack with the frames in order, the pixel spacing
	/// of the first frame and 1 between frames. Values are stored in the image's own type, or as 32-bit
	/// floats in original units when the image maps its stored values (shift and scale). Written beside
	/// the target and renamed, so a failure leaves no half-written file. False with the reason in `error`.
	bool exportImageSet(const SharedImageSet& set, const std::string& file, std::string& error);

	/// `ostrelan export FILE OUT`: the first image set of the native data file (or set N).
	int runExport(const Command& command, std::ostream& out, std::ostream& err);
}

// Image files for the viewers of other toolkits. Both formats are a text header followed by the raw
// values, so the writers are small: NRRD (".nrrd") with its space directions and origin, and MetaImage
// (".mha") with spacing, offset and the direction cosines. Positions are the host's world coordinates
// in millimetres, declared as left-posterior-superior, the convention MetaImage readers assume.

#include "app/Export.h"

#include "app/CommandLine.h"
#include "app/ExitCode.h"

#include "host/core/TemporaryFile.h"
#include "host/file/OstrelanFile.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <vector>

namespace Ostrelan::App
{
	namespace
	{
		// The dot stays in the result and letters are lowered, so "Scan.NRRD" gives ".nrrd". A
		// name that is nothing but ".nrrd" counts as a stem without an extension and gives an
		// empty string.
		std::string extensionOf(const std::string& file)
		{
			std::string ext = std::filesystem::path(file).extension().string();
			// The lambda takes an unsigned char because std::tolower is undefined for negative
			// values, which a plain char can hold for non-ASCII bytes.
			std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
			return ext;
		}

		/// The values to write: their type names in both formats, bytes per value, and the bytes.
		struct Payload
		{
			// Empty until the first image is appended; appendImage reads that as "nothing to
			// compare with yet".
			std::string nrrdType;
			std::string metaType;
			// appendImage sets only the channels; exportImageSet fills in the three sizes, and
			// must do so before a header is built.
			int width = 0, height = 0, depth = 0, channels = 1;
			std::vector<char> bytes;
		};

		// Gives false for a value outside the listed types and then leaves both names untouched.
		bool typeNames(PixelType t, std::string& nrrd, std::string& meta)
		{
			switch (t)
			{
			case PixelType::Byte: nrrd = "signed char"; meta = "MET_CHAR"; return true;
			case PixelType::UByte: nrrd = "uchar"; meta = "MET_UCHAR"; return true;
			case PixelType::Short: nrrd = "short"; meta = "MET_SHORT"; return true;
			case PixelType::UShort: nrrd = "ushort"; meta = "MET_USHORT"; return true;
			case PixelType::Int: nrrd = "int"; meta = "MET_INT"; return true;
			case PixelType::UInt: nrrd = "uint"; meta = "MET_UINT"; return true;
			case PixelType::Float:
			case PixelType::HFloat: nrrd = "float"; meta = "MET_FLOAT"; return true;
			case PixelType::Double: nrrd = "double"; meta = "MET_DOUBLE"; return true;
			}
			return false;
		}

		/// Appends the values of one image: as stored, or as floats in original units when the image
		/// maps its stored values.
		bool appendImage(const MemImage& image, Payload& p, std::string& error)
		{
			const ImageDescriptor& d = image.descriptor();
			// A shift and scale is the identity exactly when 0 stays 0 and 1 stays 1, so two
			// probes decide. With a shift of -1000, 0 becomes -1000 and the image counts as
			// mapped.
			const bool mapped = d.storageToOriginal(0.0) != 0.0 || d.storageToOriginal(1.0) != 1.0;
			std::string nrrd, meta;
			if (mapped)
			{
				nrrd = "float";
				meta = "MET_FLOAT";
			}
			else if (!typeNames(d.pixelType, nrrd, meta))
			{
				error = "the image has an unknown pixel type";
				return false;
			}
			// One header describes all the bytes, so every later frame must match the first in
			// written type and channels. The written type counts, not the stored one: a mapped
			// short frame goes with a plain float frame, since both are written as "float", but
			// not with an unmapped short one.
			if (!p.nrrdType.empty() && (p.nrrdType != nrrd || p.channels != d.channels))
			{
				error = "the frames differ in pixel type or channels";
				return false;
			}
			p.nrrdType = nrrd;
			p.metaType = meta;
			p.channels = d.channels;
			const size_t count = d.size();
			if (mapped)
			{
				std::vector<float> values(count);
				for (size_t i = 0; i < count; ++i)
					values[i] = float(image.storageToOriginal(image.valueDouble(i)));
				const char* bytes = reinterpret_cast<const char*>(values.data());
				p.bytes.insert(p.bytes.end(), bytes, bytes + count * sizeof(float));
			}
			else
			{
				const char* bytes = static_cast<const char*>(image.data());
				p.bytes.insert(p.bytes.end(), bytes, bytes + count * d.typeSize());
			}
			return true;
		}

		// Seventeen significant digits let a reader recover the same double. Negative zero
		// compares equal to 0.0 and is replaced by it, so that no "-0" appears in a header.
		std::string number(double v)
		{
			std::ostringstream s;
			s << std::setprecision(17) << (v == 0.0 ? 0.0 : v);
			return s.str();
		}

		// The matrix columns go out unnormalised, so each direction vector carries its axis's
		// voxel size: 0.5 mm along x gives (0.5,0,0).
		std::string nrrdHeader(const Payload& p, const Eigen::Matrix4d& pixelToWorld)
		{
			std::ostringstream h;
			// Several channels become a fourth axis, listed first because NRRD names the
			// fastest-varying axis first. Three channels of 64 x 64 x 10 give the sizes "3 64 64
			// 10"; "none" and "vector" below fill that axis's place and must stay in step with it.
			const bool vector = p.channels > 1;
			h << "NRRD0004\n";
			h << "# written by ostrelan export\n";
			h << "type: " << p.nrrdType << "\n";
			h << "dimension: " << (vector ? 4 : 3) << "\n";
			h << "space: left-posterior-superior\n";
			h << "sizes: " << (vector ? std::to_string(p.channels) + " " : "") << p.width << " " << p.height << " " << p.depth
			  << "\n";
			h << "space directions: " << (vector ? "none " : "");
			for (int axis = 0; axis < 3; ++axis)
				h << (axis ? " " : "") << "(" << number(pixelToWorld(0, axis)) << "," << number(pixelToWorld(1, axis)) << ","
				  << number(pixelToWorld(2, axis)) << ")";
			h << "\n";
			h << "kinds: " << (vector ? "vector " : "") << "domain domain domain\n";
			// Has to agree with the byte order of the payload, which appendImage copies from
			// memory without swapping.
			h << "endian: little\n";
			h << "encoding: raw\n";
			h << "space origin: (" << number(pixelToWorld(0, 3)) << "," << number(pixelToWorld(1, 3)) << ","
			  << number(pixelToWorld(2, 3)) << ")\n";
			// The blank line ends an NRRD header; the raw values start at the very next byte.
			h << "\n";
			return h.str();
		}

		// MetaImage keeps voxel size and orientation apart, so each column is split into its
		// length and a unit vector: (0,2,0) gives spacing 2 and direction (0,1,0).
		std::string metaHeader(const Payload& p, const Eigen::Matrix4d& pixelToWorld)
		{
			Eigen::Vector3d spacing;
			Eigen::Matrix3d direction;
			for (int axis = 0; axis < 3; ++axis)
			{
				const Eigen::Vector3d column = pixelToWorld.block<3, 1>(0, axis);
				spacing[axis] = column.norm();
				// A column of length zero cannot be normalised; the plain axis is used instead of
				// dividing by zero.
				direction.col(axis) = spacing[axis] > 0.0 ? Eigen::Vector3d(column / spacing[axis]) : Eigen::Vector3d::Unit(axis);
			}
			std::ostringstream h;
			h << "ObjectType = Image\n";
			h << "NDims = 3\n";
			h << "BinaryData = True\n";
			h << "BinaryDataByteOrderMSB = False\n";
			h << "CompressedData = False\n";
			// The direction of axis i is the i-th group of three values.
			h << "TransformMatrix =";
			for (int axis = 0; axis < 3; ++axis)
				for (int row = 0; row < 3; ++row)
					h << " " << number(direction(row, axis));
			h << "\n";
			h << "Offset = " << number(pixelToWorld(0, 3)) << " " << number(pixelToWorld(1, 3)) << " "
			  << number(pixelToWorld(2, 3)) << "\n";
			// RAI names the sides the axes start from (right, anterior, inferior), which is the
			// left-posterior-superior system named by where they point.
			h << "AnatomicalOrientation = RAI\n";
			h << "ElementSpacing = " << number(spacing[0]) << " " << number(spacing[1]) << " " << number(spacing[2]) << "\n";
			h << "DimSize = " << p.width << " " << p.height << " " << p.depth << "\n";
			if (p.channels > 1)
				h << "ElementNumberOfChannels = " << p.channels << "\n";
			h << "ElementType = " << p.metaType << "\n";
			// Must be the last field: readers end the header here, and LOCAL tells them that the
			// values follow in the same file.
			h << "ElementDataFile = LOCAL\n";
			return h.str();
		}
	}

	bool isImageExportFile(const std::string& file)
	{
		const std::string ext = extensionOf(file);
		return ext == ".nrrd" || ext == ".mha";
	}

	// Everything is checked and gathered in memory before a file is opened, so a set that is
	// refused costs no disk write.
	bool exportImageSet(const SharedImageSet& set, const std::string& file, std::string& error)
	{
		if (!isImageExportFile(file))
		{
			error = "the file name must end in .nrrd or .mha";
			return false;
		}
		if (set.empty() || !set.get(0))
		{
			error = "the image set holds no image";
			return false;
		}
		Payload p;
		// The identity supplies what a frame stack leaves unset: a step of 1 between frames and an
		// origin of 0.
		Eigen::Matrix4d pixelToWorld = Eigen::Matrix4d::Identity();
		const SharedImage& first = *set.get(0);
		// One image keeps its own placement, a volume of one slice included.
		if (first.dimension() == 3 || set.size() == 1)
		{
			const MemImage* image = set.mem(0);
			if (!image)
			{
				error = "the volume has no values in memory";
				return false;
			}
			if (!appendImage(*image, p, error))
				return false;
			p.width = image->width();
			p.height = image->height();
			p.depth = image->slices();
			pixelToWorld = first.pixelToWorldMatrix();
		}
		else
		{
			// A projection set: its frames stacked in order; the frames carry no common placement.
			for (int i = 0; i < set.size(); ++i)
			{
				const MemImage* image = set.mem(i);
				if (!image)
				{
					error = "frame " + std::to_string(i) + " has no values in memory";
					return false;
				}
				// The first frame sets the size, so the test starts with the second. Type and
				// channels are compared in appendImage.
				if (i > 0 && (image->width() != p.width || image->height() != p.height))
				{
					error = "the frames differ in size";
					return false;
				}
				p.width = image->width();
				p.height = image->height();
				if (!appendImage(*image, p, error))
					return false;
			}
			p.depth = set.size();
			const Eigen::Vector3d spacing = first.spacing();
			// Only the in-plane diagonal changes: a pixel spacing of 0.4 gives the axes (0.4,0,0),
			// (0,0.4,0) and (0,0,1).
			pixelToWorld(0, 0) = spacing.x();
			pixelToWorld(1, 1) = spacing.y();
		}

		// Only two extensions pass the check at the top, so anything but ".nrrd" is ".mha" here.
		const std::string header = extensionOf(file) == ".nrrd" ? nrrdHeader(p, pixelToWorld) : metaHeader(p, pixelToWorld);
		Filesystem::TemporaryFile temporary(file);
		if (!temporary.valid())
		{
			error = "cannot write \"" + file + "\"";
			return false;
		}
		{
			// The stream has its own block so that it is gone before commit() puts the file in
			// place.
			std::ofstream out(temporary.path(), std::ios::binary | std::ios::trunc);
			out.write(header.data(), std::streamsize(header.size()));
			out.write(p.bytes.data(), std::streamsize(p.bytes.size()));
			// Closed by hand before the test, because buffered bytes may fail only when flushed;
			// the destructor would drop that error and a short file would be committed.
			out.close();
			if (!out)
			{
				error = "cannot write \"" + file + "\"";
				return false;
			}
		}
		if (!temporary.commit())
		{
			error = "cannot write \"" + file + "\"";
			return false;
		}
		return true;
	}

	// A wrong output name is a refused argument; whatever fails from the input file onwards is a
	// failed step. `command.files` must hold at least one name, since front() of an empty vector
	// is undefined.
	int runExport(const Command& command, std::ostream& out, std::ostream& err)
	{
		const std::string& file = command.files.front();
		// exportImageSet makes the same test, but here it comes before the load and can return its
		// own exit code.
		if (!isImageExportFile(command.output))
		{
			err << "ostrelan: export writes .nrrd or .mha files, not \"" << command.output << "\"\n";
			return Exit::RefusedArgument;
		}
		// With an error code the query does not throw; a path that cannot be examined is reported
		// like one that is missing.
		std::error_code ec;
		if (!std::filesystem::is_regular_file(file, ec))
		{
			err << "ostrelan: file \"" << file << "\" does not exist or is not a file\n";
			return Exit::FailedStep;
		}
		DataList list;
		OstrelanFile reader(file);
		if (!reader.load(list))
		{
			err << "ostrelan: cannot load \"" << file << "\": " << reader.errorMessage() << "\n";
			return Exit::FailedStep;
		}
		const std::vector<SharedImageSet*> sets = list.getImages();
		// Sets count from 0: a file with two accepts 0 and 1. A file with none fails the test
		// below even for the default, as 0 >= 0, so `sets[index]` is not reached.
		const int index = command.set.value_or(0);
		if (index >= int(sets.size()))
		{
			err << "ostrelan: \"" << file << "\" holds " << sets.size() << " image set" << (sets.size() == 1 ? "" : "s")
				<< ", no image set " << index << "\n";
			return Exit::FailedStep;
		}
		std::string error;
		if (!exportImageSet(*sets[index], command.output, error))
		{
			err << "ostrelan: cannot export \"" << file << "\": " << error << "\n";
			return Exit::FailedStep;
		}
		out << "wrote " << command.output << "\n";
		return Exit::Success;
	}
}

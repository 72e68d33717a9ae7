/*
 * Loads a projection stack with a fixed binary layout and, where a companion matrix file is found,
 * the camera of each frame. Record counts come from the file sizes, since the headers are skipped
 * unread. compute reads and rescales the frames first, then appends matrices to the new set's
 * legacy geometry, fills in fixed geometry values and names, and only then stores the set for
 * takeOutput. Matrices are optional: without them the load still succeeds.
 */
#include "ct/io/NrrdImageIoAlgorithm.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/PathText.h"
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Platform.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kNrrdImageIoAlgorithmCategory = "CT.NrrdImageIoAlgorithm";
		constexpr uint64_t kStackHeader = 121;
		constexpr uint64_t kMatrixHeader = 118;
		constexpr uint64_t kNrrdImageIoAlgorithmMatrixBytes = 12 * sizeof(double);
		// One frame takes 616 × 480 × 4 = 1,182,720 bytes; the first factor is widened so that the
		// product is formed in 64 bits.
		constexpr uint64_t kFrameBytes = uint64_t(NrrdImageIoAlgorithm::kWidth) * NrrdImageIoAlgorithm::kHeight * sizeof(float);
		constexpr float kThreshold = 0.13f;
		constexpr float kScale = 0.05f;
		constexpr int kFirstRow = 6;
		constexpr int kLastRow = 473;

		// Leaves the stream at the start of the file, so callers must seek past the header
		// afterwards. A failed size query counts as an empty file.
		uint64_t fileSizeOf(std::ifstream& in)
		{
			in.seekg(0, std::ios::end);
			const auto size = in.tellg();
			in.seekg(0);
			return size < 0 ? 0 : uint64_t(size);
		}

		/// Whole records of recordBytes after a header of headerBytes, at most maxRecords.
		int wholeRecords(uint64_t fileSize, uint64_t headerBytes, uint64_t recordBytes, int maxRecords)
		{
			// Without this guard the unsigned subtraction below would wrap around for a file
			// shorter than its header.
			if (fileSize <= headerBytes)
				return 0;
			// A partial last record is dropped by the integer division: a stack of 121 bytes plus
			// two and a half frames gives 2. The cap is applied in 64 bits, before the cast to
			// int.
			return int(std::min<uint64_t>((fileSize - headerBytes) / recordBytes, uint64_t(maxRecords)));
		}

		void transformFrame(float* values)
		{
			for (int row = 0; row < NrrdImageIoAlgorithm::kHeight; ++row)
			{
				float* line = values + size_t(row) * NrrdImageIoAlgorithm::kWidth;
				const bool kept = row >= kFirstRow && row <= kLastRow;
				// The threshold is compared with the stored value, before scaling: 0.1 becomes 0,
				// while 0.2 becomes 0.01.
				for (int x = 0; x < NrrdImageIoAlgorithm::kWidth; ++x)
					line[x] = (!kept || line[x] < kThreshold) ? 0.0f : kScale * line[x];
			}
		}

		std::string folderOf(const std::string& path)
		{
			// For a file directly under the root this gives an empty text, which still forms a
			// correct path once the caller adds a slash.
			const size_t slash = path.find_last_of('/');
			return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
		}

		std::string absolutePath(const std::string& path)
		{
			// A path that cannot be made absolute is used as given, so the attempt to open it
			// decides whether loading goes on.
			try
			{
				return Filesystem::Path(path).makeAbsolute().string();
			}
			catch (...)
			{
				return path;
			}
		}
	}

	NrrdImageIoAlgorithm::NrrdImageIoAlgorithm(std::unique_ptr<SharedImageSet> set, int ioMode)
		: IoAlgorithm(ioMode, File)
		, m_set(std::move(set))
	{
	}

	NrrdImageIoAlgorithm::~NrrdImageIoAlgorithm() = default;

	bool NrrdImageIoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		if (data.size() != 0)
			return false;
		if (algorithm)
			*algorithm = new NrrdImageIoAlgorithm(nullptr, Load);
		return true;
	}

	void NrrdImageIoAlgorithm::compute()
	{
		setStatus(Running);
		// Returning early leaves the status at Running, and a set held from before stays in place
		// because m_set is replaced only at the end.
		if (ioMode() != Load || location().empty())
			return;
		const std::string path = absolutePath(location());
		std::ifstream in(Platform::widen(path), std::ios::binary);
		if (!in.good())
			return;
		std::unique_ptr<SharedImageSet> set = readStack(in, path);
		if (!set)
			return;
		readMatrices(path, *set);

		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		ConeBeamGeometry& geometry = metadata.geometry();
		geometry.m_pars[ConeBeamGeometry::DetSizeX] = kWidth;
		geometry.m_pars[ConeBeamGeometry::DetSizeY] = kWidth;
		geometry.m_pars[ConeBeamGeometry::ReconSize] = 250;
		metadata.p_globalScaling = 0.4;

		const std::string name = fileNameOf(path);
		set->properties().setParam("filename", path);
		set->properties().setParam("name", name.substr(0, name.find('.')));
		m_set = std::move(set);
		setStatus(Success);
	}

	std::unique_ptr<SharedImageSet> NrrdImageIoAlgorithm::readStack(std::ifstream& in, const std::string& path) const
	{
		const int frames = wholeRecords(fileSizeOf(in), kStackHeader, kFrameBytes, kMaxFrames);
		if (frames == 0)
		{
			LOG_WARN(kNrrdImageIoAlgorithmCategory, "The projection stack " << path << " holds no whole frame");
			return nullptr;
		}
		auto set = Utils::makeConeBeamData();
		// The size query has moved the stream back to byte 0, so the header must be skipped here.
		in.seekg(std::streamoff(kStackHeader));
		const ImageDescriptor descriptor(PixelType::Float, kWidth, kHeight, 1, 1);
		for (int f = 0; f < frames; ++f)
		{
			std::unique_ptr<MemImage> image = MemImage::create(descriptor);
			// The bytes go straight into the image buffer without swapping, so the values come out
			// right only on a little-endian host.
			if (!image || !in.read(static_cast<char*>(image->data()), std::streamsize(kFrameBytes)))
			{
				LOG_WARN(kNrrdImageIoAlgorithmCategory, "Reading frame " << f << " of " << path << " failed");
				// Frames read before the failure are kept; the set is refused only when there are
				// none.
				break;
			}
			transformFrame(static_cast<float*>(image->data()));
			set->add(std::move(image));
		}
		if (set->empty())
			return nullptr;
		return set;
	}

	void NrrdImageIoAlgorithm::readMatrices(const std::string& stackPath, SharedImageSet& set) const
	{
		const std::string name = fileNameOf(stackPath);
		if (name.rfind("images_", 0) != 0)
			return;
		// Cutting after six characters keeps the underscore, so "images_07.nrrd" leads to
		// "matrices_07.nrrd".
		const std::string matrixPath = folderOf(stackPath) + "/matrices" + name.substr(6);
		std::ifstream in(Platform::widen(matrixPath), std::ios::binary);
		if (!in.good())
			return;
		const int count = wholeRecords(fileSizeOf(in), kMatrixHeader, kNrrdImageIoAlgorithmMatrixBytes, kMaxFrames);
		in.seekg(std::streamoff(kMatrixHeader));
		ConeBeamGeometry& geometry = ConeBeamMetadata::get(set).geometry();
		for (int m = 0; m < count; ++m)
		{
			std::array<double, 12> values{};
			if (!in.read(reinterpret_cast<char*>(values.data()), std::streamsize(kNrrdImageIoAlgorithmMatrixBytes)))
				break;
			ProjectiveGeometry::Matrix3x4d P;
			for (int i = 0; i < 12; ++i)
				P(i / 4, i % 4) = values[size_t(i)];
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			// Matrices belong to frames by position, so skipping a bad one would shift all later
			// ones onto the wrong frames. Stopping here keeps the earlier pairs right.
			if (!P.allFinite() || !ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true))
			{
				LOG_WARN(kNrrdImageIoAlgorithmCategory, "Matrix " << m << " of " << matrixPath << " is not a usable projection; "
											  << "the matrices from there on are left out");
				break;
			}
			Eigen::Matrix4d projection, modelView;
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, kWidth, kHeight, 10.0, 10000.0,
																			   projection, modelView, false);
			// Both lists grow together, so an index names the same camera in each.
			geometry.m_projMatrices.push_back(projection);
			geometry.m_modelViewMatrices.push_back(modelView);
		}
		if (int(geometry.m_projMatrices.size()) < set.size())
			LOG_WARN(kNrrdImageIoAlgorithmCategory, matrixPath << " holds " << geometry.m_projMatrices.size() << " whole matrices for "
										   << set.size() << " frames");
	}

	OwningDataList NrrdImageIoAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_set);
	}
}

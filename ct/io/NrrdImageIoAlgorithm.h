#pragma once

#include "host/lib/IoAlgorithm.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class OwningDataList;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Reads one fixed acquisition layout into a cone-beam projection set whose legacy geometry holds one
	/// stored projection and model-view matrix per frame. Neither file's header is parsed.
	///
	/// Stack file (extension "nrrd"): 121 header bytes, then up to 248 frames of 616 × 480 little-endian
	/// 32-bit floats, row after row. Values below 0.13 and rows 0–5 and 474–479 become 0, the others are
	/// scaled by 0.05. Only whole frames are read.
	///
	/// Matrix file, looked for only when the stack's name begins with "images_": the same name with
	/// "images" replaced by "matrices", in the same folder; 118 header bytes, then up to 248 projection
	/// matrices of 3 × 4 little-endian doubles, row by row, each converted into OpenGL projection and
	/// model-view matrices for a 616 × 480 image (near 10, far 10000). Only whole matrices are stored.
	///
	/// The geometry gets "detSizeX" = "detSizeY" = 616 and "reconSize" 250, the metadata "globalScaling"
	/// 0.4; the set "filename" (absolute path) and "name" (file name up to its first ".").
	class NrrdImageIoAlgorithm : public IoAlgorithm
	{
	public:
		explicit NrrdImageIoAlgorithm(std::unique_ptr<SharedImageSet> set = nullptr, int ioMode = Load);
		~NrrdImageIoAlgorithm() override;
		NrrdImageIoAlgorithm(const NrrdImageIoAlgorithm&) = delete;
		NrrdImageIoAlgorithm& operator=(const NrrdImageIoAlgorithm&) = delete;

		/// True only for an empty list; then, when asked, a loading reader without a set.
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		/// Status 1 on entry; 0 once the stack was read. Nothing happens for a save reader or an empty
		/// location; a stack that does not open or holds no whole frame leaves status 1 (the latter with a
		/// warning).
		void compute() override;
		/// The read set; the reader no longer holds it afterwards.
		OwningDataList takeOutput() override;
		std::vector<std::string> supportedFileExtensions() const override { return {"nrrd"}; }

		static constexpr int kWidth = 616;
		static constexpr int kHeight = 480;
		static constexpr int kMaxFrames = 248;

	private:
		std::unique_ptr<SharedImageSet> readStack(std::ifstream& in, const std::string& path) const;
		void readMatrices(const std::string& stackPath, SharedImageSet& set) const;

		std::unique_ptr<SharedImageSet> m_set;
	};
}

#pragma once

#include <string>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// What a reconstruction folder says about its per-frame geometry and timing files.
	struct ReconFolderMatrixInputs
	{
		/// "Geometry" file names; a relative name is taken in `folder`.
		std::string isoMatricesFile;
		std::string timestampsFile;
		std::string matricesFile;
		/// Folder of "ModelViewMatrices.txt" and "ProjectionMatrices.txt"; the metadata's "folder" when empty.
		std::string calibrationPath;
		/// The acquisition folder.
		std::string folder;
		double binning = 1.0;
		int frameSkip = 0;
	};

	/// Gives a loaded dataset its per-frame geometry and timing from the folder's text files: iso matrices
	/// (16 numbers row by row per record) as key-frame iso matrices, timestamps (1 number per record), and
	/// either 3 × 4 projection matrices (12 numbers row by row, pixel units) converted into OpenGL matrices
	/// for the detector width and height in mm, or the two 4 × 4 files of the calibration folder (16
	/// numbers column by column). Numbers are separated by any whitespace.
	///
	/// With s = frameSkip + 1 and n frames in the dataset, each file holds the n·s records of the whole
	/// acquisition; record i belongs to frame i / s when i mod s = 0. A file that does not open changes
	/// nothing. An iso, matrix, model-view or projection file with fewer than n·s whole records, or with a
	/// token that is not a finite number (or a projection matrix that does not decompose), changes nothing
	/// and logs a warning. A timestamps file may be shorter: reading stops at the first missing or bad
	/// number and the later frames keep their timestamps. Without a timestamps file every frame gets its
	/// acquisition frame number. Messages under "CT.ConeBeamReconLoader". A null dataset does nothing.
	void loadReconFolderMatrices(const ReconFolderMatrixInputs& inputs, SharedImageSet* dataset);
}

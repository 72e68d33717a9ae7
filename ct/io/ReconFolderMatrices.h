#pragma once

#include <string>
#include <vector>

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
		/// The file frame each loaded frame was read from, in frame order, when the frames were picked by
		/// file number (turns of a double-turn run); empty: loaded frame k is file frame k · (frameSkip + 1).
		std::vector<int> fileFrames;
	};

	/// Gives a loaded dataset its per-frame geometry and timing from the folder's text files: iso matrices
	/// (16 numbers row by row per record) as key-frame iso matrices, timestamps (1 number per record), and
	/// either 3 × 4 projection matrices (12 numbers row by row, pixel units) converted into OpenGL matrices
	/// for the detector width and height in mm, or the two 4 × 4 files of the calibration folder (16
	/// numbers column by column). Numbers are separated by any whitespace.
	///
	/// With s = frameSkip + 1 and n frames in the dataset, each file holds the n·s records of the whole
	/// acquisition; record i belongs to frame i / s when i mod s = 0. When `fileFrames` names the file frame
	/// of each of the n frames, frame k takes record fileFrames[k] instead, and the files must reach the last
	/// of them. Only the records needed are read, under a byte limit that follows from their number, so a
	/// name that points at a huge file is refused after a few bytes.
	///
	/// A named file that does not open changes nothing (a warning; the two calibration-folder files are
	/// looked for and passed over silently). An iso, matrix, model-view or projection file with fewer whole
	/// records than needed, with a value that is not a finite number (or a projection matrix that does not
	/// decompose) changes nothing and is refused with a warning naming the file and the line. A timestamps
	/// file that ends early or holds such a value gives the frames before that point their timestamps and
	/// is refused likewise. Without a timestamps file every frame gets its acquisition frame number. No
	/// content of a file is written to the log. Messages under "CT.ConeBeamReconLoader".
	///
	/// Returns false when a file was refused (the load is then not a success); true otherwise, also for a
	/// null dataset, which does nothing.
	bool loadReconFolderMatrices(const ReconFolderMatrixInputs& inputs, SharedImageSet* dataset);
}

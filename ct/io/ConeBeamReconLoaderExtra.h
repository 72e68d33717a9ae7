#pragma once

#include "ct/io/ConeBeamReconLoader.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class Algorithm;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;

	/// The reconstruction-folder loader of the catalogue: reads frames with the extended raw-file loader,
	/// can restrict loading to the two turns of a double-turn run, and, for folders without a detector
	/// calibration, takes a flat image and geometry records from the folder's parent and a default
	/// geometry. Frames 184 or 92 pixels wide get the double-eccentric trajectory.
	///
	/// Files: "flat-original.raw" (a raw frame of the chosen format; pixels below 4500 are defective) and
	/// "geometryFile" (whitespace-separated numbers, nine per frame record) in the parent of the
	/// acquisition folder; "Angle.bin" (1799 little-endian floats, one angle per frame) and "RCP.bin"
	/// (1799 records of three little-endian floats x, y, z) in the trajectory folder: "Calibration"/
	/// "geometryPath" (relative to the acquisition folder) or, when that is empty, the acquisition folder's
	/// parent.
	class ConeBeamReconLoaderExtra : public ConeBeamReconLoader
	{
	public:
		static constexpr const char* kId = "ConeBeamReconLoaderExtra";
		static constexpr const char* kMenuPath = "IO;CT;CBCT Raw Folder";
		/// Frames described by the trajectory files.
		static constexpr int kTrajectoryFrames = 1799;
		/// Flat-image values below this mark a defective pixel.
		static constexpr int kFlatMaskThreshold = 4500;

		ConeBeamReconLoaderExtra();
		~ConeBeamReconLoaderExtra() override;

		/// Accepts only an empty input list (the loader takes no data).
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		bool loadMatrices(SharedImageSet* dataset) const override;

		/// Reads the trajectory of "Angle.bin" and "RCP.bin" in the folder into the geometry: fixed
		/// parameters, then for every frame of the run (or, when a turn is given, of the turns) the angle
		/// −angle[i] and the offset (−y, x, −z). False, with the geometry unchanged, when the folder is empty
		/// or a file is missing or too short.
		static bool doubleExcentricGeometry(ConeBeamGeometry& geometry, const Eigen::Vector2i& firstTurn,
											const Eigen::Vector2i& secondTurn, const std::string& folder);
		/// Reads the numbers of a geometry record file, at most `maxNumbers` of them. False when the file does
		/// not open (the message is then empty), holds something other than finite numbers or more numbers
		/// than that (the message says what and where, without quoting the file).
		static bool readGeometryRecords(const std::string& path, std::vector<double>& numbers, std::string& message,
										size_t maxNumbers);

		const Eigen::Vector2i& firstTurn() const { return m_firstTurn; }
		const Eigen::Vector2i& secondTurn() const { return m_secondTurn; }

	protected:
		void createLoader() override;
		void initCalibration() override;

	private:
		void useFlatImage(const std::string& parent);
		void useDefaultGeometry();
		void useGeometryRecords(const std::string& parent);
		std::string trajectoryFolder() const;

		std::string m_geometryFolder;
		Eigen::Vector2i m_firstTurn = Eigen::Vector2i::Zero();
		Eigen::Vector2i m_secondTurn = Eigen::Vector2i::Zero();
	};
}

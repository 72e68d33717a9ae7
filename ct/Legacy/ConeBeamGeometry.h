#pragma once

#include "ct/Legacy/ConeBeamFramePars.h"
#include "ct/Legacy/Vision.h"
#include "host/core/Configurable.h"

#include <Eigen/Core>

#include <array>
#include <string>
#include <vector>

namespace Ostrelan::CT
{
	/// The legacy parametric description of a circular cone-beam run: a source and a flat detector turn
	/// about the world's z axis, one frame per position. Seventeen named parameters (millimetres and
	/// degrees), optional per-frame angles, offsets, stored matrices, additional iso matrices and geometry
	/// records, and the per-frame motion of `m_framePars` give every frame its OpenGL matrices: the eye
	/// at the source looking along −z, x to the right and y upwards on the detector.
	///
	/// A plain value object: every query reads the current members, nothing is cached. The settings are
	/// moved directly between the members and a `Properties` tree (no `Parameter` members).
	class ConeBeamGeometry : public Configurable
	{
	public:
		/// Numbers of the parameters in `m_pars` (see `parName`).
		enum Par
		{
			SourceDetDistance = 0,
			SourcePatDistance = 1,
			DetSizeX = 2,
			DetSizeY = 3,
			DetOffsetX = 4,
			DetRotation = 5,
			DetShearX = 6,
			DetShearY = 7,
			ReconSize = 8,
			ReconOffsetX = 9,
			ReconOffsetY = 10,
			ReconOffsetZ = 11,
			ReconRotX = 12,
			ReconRotY = 13,
			AngleStart = 14,
			AngleRange = 15,
			AngleTilt = 16
		};

		/// Formats of the matrix files.
		enum MatrixSerializationFormat
		{
			OpenCV = 0,       ///< "P_CV.txt": 3×4 pixel projection matrices, 12 numbers per frame
			OpenGL = 1,       ///< "P_GL.txt": 4×4 world-to-clip matrices, 16 numbers per frame
			IsoMatrices = 2,  ///< "IsoMatrices.txt": 4×4 iso matrices, 16 numbers per frame
			IniFormat = 3,    ///< single-shot tracker file in INI form, name ending in ".dat" (load only)
			AllFormats = 4    ///< the three text files at once (save only)
		};

		ConeBeamGeometry();
		ConeBeamGeometry(const ConeBeamGeometry& other);
		/// Takes over the lists (the source keeps empty lists); everything else is copied.
		ConeBeamGeometry(ConeBeamGeometry&& other);
		ConeBeamGeometry& operator=(const ConeBeamGeometry& other);
		ConeBeamGeometry& operator=(ConeBeamGeometry&& other);
		~ConeBeamGeometry() override;

		/// Reads the 22 settings; an absent key leaves its member unchanged. "detOffsetY" is still read
		/// into "detRotation" when that key is absent, with a deprecation warning.
		void configure(const Properties* properties) override;
		/// Writes the 22 settings in their fixed order ("min: 1" on the detector and reconstruction sizes).
		void configuration(Properties* properties) const override;

		/// Number of parameters: 17.
		static int numPars();
		/// Display name of parameter i (0 ≤ i ≤ 16), null for any other i.
		static const char* parName(int i);

		/// (reconOffsetX, reconOffsetY, reconOffsetZ).
		Eigen::Vector3d isoOffset() const;
		void setIsoOffset(const Eigen::Vector3d& offset);

		/// Model-view of the frame, frame motion, per-frame iso matrix and volume placement included.
		Eigen::Matrix4d modelMatrix(int frame, int numFrames) const;
		/// World-to-clip matrix of the frame.
		Eigen::Matrix4d matrix(int frame, int numFrames) const;
		/// `matrix` with its second row negated, so that the image's y axis runs downwards.
		Eigen::Matrix4d matrixWorldToNormalizedImage(int frame, int numFrames) const;
		/// The shared iso matrix that places the volume (parameters 9 to 14, turning about `m_isoMatRotCtr`).
		Eigen::Matrix4d isoMatrix() const;
		/// Sets parameters 9 to 14 from an iso matrix (the inverse of `isoMatrix`).
		void setIsoMatrix(const Eigen::Matrix4d& iso);
		/// A transformation given in volume coordinates, expressed in the frame's eye coordinates.
		Eigen::Matrix4d isoToRelativeDetector(int frame, int numFrames, const Eigen::Matrix4d& X) const;
		/// The inverse conversion of `isoToRelativeDetector`.
		Eigen::Matrix4d relativeDetectorToIso(int frame, int numFrames, const Eigen::Matrix4d& X) const;
		/// Principal point in normalised detector coordinates; (0.5, 0.5) is the detector centre.
		Eigen::Vector2d perpSourceProjectionToDetector() const;
		/// The frame of the fixed three-sweep layout whose angle matches this frame's opposite (or
		/// fan-shifted) angle within 1°, or −1.
		int redundantFrame(int frame) const;
		/// Turns the stored model-view matrices into per-frame patient motion of `m_framePars`.
		void matricesToMotion();

		/// Writes the frames' matrices into folder/fileName (the format's default name when empty). The
		/// content is checked before the file is opened, so a failed save leaves an existing file intact;
		/// numbers are written so that they read back as the same doubles.
		bool saveMatrices(const std::string& folder, int numFrames, int width, int height, const std::string& fileName,
						  MatrixSerializationFormat format) const;
		/// Reads a matrix file (or INI tracker file) into stored matrices and parameters. Everything is
		/// read and checked before anything changes: a failed load leaves the geometry as it was. Files with
		/// non-finite numbers or singular matrices are refused. A loaded OpenGL file saves back unchanged.
		/// "P_CV.txt" and "P_GL.txt" need at least three matrices (the circle of the run is estimated
		/// from them) and a positive detSizeX, which gives the pixel size with width.
		bool loadMatrices(const std::string& path, int width, int height, MatrixSerializationFormat format);

		std::array<double, 17> m_pars{};                  ///< the parameters by number (see `parName`)
		std::vector<Eigen::Matrix4d> m_projMatrices;      ///< stored projection of each frame (without model-view)
		std::vector<Eigen::Matrix4d> m_modelViewMatrices; ///< stored model-view of each frame
		std::vector<Eigen::Matrix4d> m_frameIsoMatrices;  ///< additional iso matrix of each frame
		bool m_useMatrices = true;                        ///< stored matrices replace the parametric ones
		std::vector<double> m_frameRecords;               ///< 9 values per frame; entry 9f+5 is its vertical detector position
		std::vector<double> m_angles;                     ///< rotation angle of each frame (degrees)
		std::vector<Eigen::Vector3d> m_offsets;           ///< translation of each frame, before its rotation
		Eigen::Vector3d m_isoMatRotCtr = Eigen::Vector3d::Zero(); ///< centre of the volume rotation
		ConeBeamFramePars m_framePars;                    ///< per-frame detector and patient motion
		bool m_useFrameMotion = true;                     ///< whether `m_framePars` enters the model matrix
		bool m_useFanBeam = false;                        ///< fan-beam (line-scanning) acquisition

	protected:
		static const char* const m_parNames[17];

	private:
		/// A frame of a loaded OpenGL file: the stored split and the file's own matrix.
		struct LoadedGlMatrix
		{
			Eigen::Matrix4d projection;
			Eigen::Matrix4d modelView;
			Eigen::Matrix4d matrix;
		};


		// The steps of `loadMatrices`: each checks before the geometry changes.
		bool loadIniGeometry(const std::string& path, int width, int height);
		void adoptIsoMatrices(std::vector<Eigen::Matrix4d> isoMatrices);
		/// An OpenCV or OpenGL file of at least two matrices: the device parameters they imply and the
		/// cameras as stored projection and model-view matrices.
		bool loadProjectionMatrices(const std::string& path, int width, int height, MatrixSerializationFormat format,
									const std::vector<Eigen::MatrixXd>& matrices);
		/// `gl`: the matrices of an OpenGL file (empty for another format), kept to save back unchanged.
		void adoptProjectionGeometry(const Vision::DeviceParameters& d, std::vector<Eigen::Matrix4d> projections,
									 std::vector<Eigen::Matrix4d> modelViews, const std::vector<Eigen::Matrix4d>& gl);

		double verticalOffset(int frame) const;
		double frameAngle(int frame, int numFrames) const;
		Eigen::Matrix4d frustum(int frame) const;
		Eigen::Matrix4d parametricBase(int frame, int numFrames) const;

		/// The exact matrices of the last OpenGL file loaded; `matrix` answers with them while a frame's
		/// stored projection and model matrix are still the ones the load produced.
		std::vector<LoadedGlMatrix> m_loadedGlMatrices;
	};
}

#pragma once

#include "host/gl/GlView.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::GL
{
	class IndexBuffer;
	class Program;
	class VertexBuffer;
}

namespace Ostrelan::CT
{
	/// A 3-D view of a marker calibration's outcome: one line per camera from its centre along its viewing
	/// direction (the highlighted camera in orange), the current, reference and initial marker points as
	/// small shaded spheres, then the scene objects added to the view. Draws with its own program.
	class GlGeometryView : public GlView
	{
	public:
		/// What the last render drew, for checks without reading pixels.
		struct RenderRecord
		{
			std::vector<Eigen::Vector3d> lineVertices;
			std::vector<Eigen::Vector3f> lineColours;
			/// Spheres drawn per pass (current, reference, initial points).
			int spheres[3] = {0, 0, 0};
		};

		GlGeometryView();
		~GlGeometryView() override;

		/// Camera centres and unit viewing directions (through the image centre) from the intrinsics K and
		/// the per-frame rotations and translations; t must hold at least as many entries as R.
		void setGeometry(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& R,
			const std::vector<Eigen::Vector3d>& t, int width, int height);
		void setPoints(const std::vector<Eigen::Vector3d>& points);
		void setPoints0(const std::vector<Eigen::Vector3d>& points);
		void setInitialPoints(const std::vector<Eigen::Vector3d>& points);
		/// -1 (or any index that is not a camera) highlights none.
		void setHighlightedCamera(int camera) { m_highlightedCamera = camera; }
		int highlightedCamera() const { return m_highlightedCamera; }
		/// Empties the poses and point sets; the highlight stays.
		void clear();

		/// Draws the view; false when the program or a buffer is missing.
		bool render() override;
		/// 2: the calibration geometry view (slice views are 0, volume views 1).
		int type() const override { return 2; }
		std::string typeName() const override { return "GeometryView"; }

		const std::vector<Eigen::Vector3d>& cameraPositions() const { return m_cameraPositions; }
		const std::vector<Eigen::Vector3d>& cameraDirections() const { return m_cameraDirections; }
		const RenderRecord& lastRender() const { return m_record; }

		/// The unit-sphere mesh: 114 vertices (three floats each) and 275 triangle-strip indices with 0xFFFF
		/// as the restart index.
		static std::vector<float> sphereVertices();
		static std::vector<std::uint16_t> sphereIndices();

	protected:
		void prepareViewState() override;
		void drawContents() override;

	private:
		void createSphere();
		void drawPoints();

		std::unique_ptr<GL::Program> m_program;
		std::unique_ptr<GL::IndexBuffer> m_sphereIndices;
		std::unique_ptr<GL::VertexBuffer> m_sphereVertices;
		std::unique_ptr<GL::VertexBuffer> m_lineVertices;
		std::vector<Eigen::Vector3d> m_cameraPositions;
		std::vector<Eigen::Vector3d> m_cameraDirections;
		std::vector<Eigen::Vector3d> m_points;
		std::vector<Eigen::Vector3d> m_points0;
		std::vector<Eigen::Vector3d> m_initialPoints;
		int m_highlightedCamera = -1;
		RenderRecord m_record;
	};
}
